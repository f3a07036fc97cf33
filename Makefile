# The user's doors: `make run`, `make test`, `make bench`.
# Builds: build/release (Release, for running and benchmarks) and build/test
# (AddressSanitizer + UndefinedBehaviorSanitizer, for tests).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan
ARGS ?=

.PHONY: deps release build-test run test test-tsan bench fuzz soak clean format

deps:
	@./scripts/install-deps.sh

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"

release: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target zarn-registry

build-test: deps $(TEST_DIR)/build.ninja
	flock /tmp/zarn-build-test.lock cmake --build $(TEST_DIR) -j $(JOBS)

run: release
	./$(RELEASE_DIR)/cmd/zarn-registry/zarn-registry $(ARGS)

test: build-test
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS) --timeout 300

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_TSAN=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"

test-tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -L concurrency --timeout 600

bench:
	@ZARN_BENCH_DEPS=1 ./scripts/install-deps.sh
	@$(MAKE) --no-print-directory release
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	./bench/run.sh $(RELEASE_DIR)

# libFuzzer targets (clang-14): build/fuzz, each target run for FUZZ_SECONDS
# on a working corpus build/fuzz/corpus-<name> seeded from fuzz/corpus/<name>.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 600

$(FUZZ_DIR)/build.ninja:
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DZARN_FUZZ=ON \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"

fuzz:
	@ZARN_FUZZ_DEPS=1 ./scripts/install-deps.sh
	@$(MAKE) --no-print-directory $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target zarn_fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run.sh $(FUZZ_DIR)

# Endurance run against the release binary (not part of `make test`): mixed
# load for SOAK_MINUTES with a restart by SIGTERM in the middle.
SOAK_MINUTES ?= 30

soak: release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target soak zarn-registry
	SOAK_MINUTES=$(SOAK_MINUTES) ./$(RELEASE_DIR)/bench/soak ./$(RELEASE_DIR)/cmd/zarn-registry/zarn-registry

clean:
	rm -rf build

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
