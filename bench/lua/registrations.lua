-- wrk: posts pre-signed registration bodies, one per request, each used once.
-- Thread i takes the bodies of "$ZARN_BODIES.i" (gen_registrations writes one
-- file per wrk thread) and builds its requests in init, so a request costs wrk
-- only a table lookup. When the bodies run out they start over and the reuse
-- is reported at the end, since a reused body re-registers its node.
local threads = {}
local count = 0

function setup(thread)
  thread:set("tid", count)
  count = count + 1
  table.insert(threads, thread)
end

function init(args)
  local prefix = assert(os.getenv("ZARN_BODIES"), "ZARN_BODIES is not set")
  local headers = { ["Content-Type"] = "application/json" }
  requests = {}
  for body in io.lines(prefix .. "." .. tid) do
    if body ~= "" then
      requests[#requests + 1] = wrk.format("POST", "/v1/registrations", headers, body)
    end
  end
  assert(#requests > 0, "no bodies in " .. prefix .. "." .. tid)
  next_index = 1
  restarts = 0
end

function request()
  local r = requests[next_index]
  if next_index == #requests then
    next_index = 1
    restarts = restarts + 1
  else
    next_index = next_index + 1
  end
  return r
end

function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("restarts") end
  if n > 0 then
    io.write(string.format("WARNING: the bodies ran out %d time(s) and were reused\n", n))
  end
end
