-- wrk: posts pre-signed registration bodies, one per request, each used once.
-- Thread i reads "$ZARN_BODIES.i" line by line (gen_registrations writes one
-- file per wrk thread). When a file runs out it starts over and the reuse is
-- reported at the end, since a reused body re-registers its node.
local threads = {}
local count = 0

function setup(thread)
  thread:set("tid", count)
  count = count + 1
  table.insert(threads, thread)
end

function init(args)
  local prefix = assert(os.getenv("ZARN_BODIES"), "ZARN_BODIES is not set")
  file = assert(io.open(prefix .. "." .. tid, "r"))
  restarts = 0
  headers = { ["Content-Type"] = "application/json" }
end

function request()
  local body = file:read("*l")
  if body == nil or body == "" then
    file:seek("set", 0)
    restarts = restarts + 1
    body = file:read("*l")
  end
  return wrk.format("POST", "/v1/registrations", headers, body)
end

function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("restarts") end
  if n > 0 then
    io.write(string.format("WARNING: body files ran out %d time(s); bodies were reused\n", n))
  end
end
