// The record table's hash index against a plain ordered map, over a random
// run of the operations the store performs.
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/a2a/registry/store.h"

namespace zarn::registry {
namespace {

TEST(RecordTableTest, IndexFollowsEveryChange) {
  std::mt19937 rng(7);
  std::vector<std::string> ids;
  // Short ids live inside the entry (small-string form), long ones on the heap.
  for (int i = 0; i < 40; ++i) {
    ids.push_back(i % 2 == 0 ? "n" + std::to_string(i) : "zarn:" + std::string(40, 'a' + i % 26) +
                                                             std::to_string(i));
  }
  RecordTable table;
  std::map<std::string, uint64_t> want;  // id -> generation
  for (int step = 0; step < 5000; ++step) {
    const std::string& id = ids[rng() % ids.size()];
    Record r;
    r.NodeID = id;
    r.Generation = static_cast<uint64_t>(step);
    switch (rng() % 5) {
      case 0:
        if (table.emplace(id, std::move(r)).second) want[id] = static_cast<uint64_t>(step);
        break;
      case 1:  // as restore does: the end is the hint
        table.insert_or_assign(table.end(), id, std::move(r));
        want[id] = static_cast<uint64_t>(step);
        break;
      case 2:
        EXPECT_EQ(table.erase(id), want.erase(id));
        break;
      case 3: {  // as RemoveDownBefore does: erase while walking
        auto it = table.begin();
        while (it != table.end()) it = it->first < id ? std::next(it) : table.erase(it);
        want.erase(want.lower_bound(id), want.end());
        break;
      }
      default:
        break;
    }
    ASSERT_EQ(table.size(), want.size());
    for (const std::string& probe : ids) {
      auto it = table.find(probe);
      auto w = want.find(probe);
      ASSERT_EQ(it == table.end(), w == want.end()) << probe << " at step " << step;
      if (it != table.end()) {
        EXPECT_EQ(it->first, probe);
        EXPECT_EQ(it->second.Generation, w->second);
      }
    }
  }
  // And the walk stays in id order.
  std::vector<std::string> walked;
  for (const auto& [id, rec] : table) walked.push_back(id);
  std::vector<std::string> ordered;
  for (const auto& [id, gen] : want) ordered.push_back(id);
  EXPECT_EQ(walked, ordered);
}

}  // namespace
}  // namespace zarn::registry
