-- Edge reports between registered nodes: node i reports calls to the nodes
-- i+1 .. i+5, cycling over 5 x N distinct pairs. ZARN_IDS names the id file.
local ids = {}
for line in io.lines(os.getenv("ZARN_IDS")) do
  if #line > 0 then ids[#ids + 1] = line end
end
local n = #ids
local k = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

function setup(thread)
  thread:set("k", math.random(0, n * 5 - 1))
end

function request()
  local a = k % n
  local b = (a + math.floor(k / n) % 5 + 1) % n
  k = (k + 1) % (n * 5)
  return wrk.format(nil, "/v1/observations/edges", nil,
    '{"caller":"' .. ids[a + 1] .. '","target":"' .. ids[b + 1] .. '","count":3,"failures":1}')
end
