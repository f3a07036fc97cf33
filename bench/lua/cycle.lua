-- wrk: cycles over node ids, one request per id in turn. The ids come from
-- the file "$ZARN_IDS" (one per line); the request is
-- "$ZARN_METHOD $ZARN_PREFIX<id>$ZARN_SUFFIX" with no body. The requests are
-- built once in init, so a request costs wrk only a table lookup. Each
-- thread starts at its own offset so threads do not march in step.
local count = 0

function setup(thread)
  thread:set("tid", count)
  count = count + 1
end

function init(args)
  local path = assert(os.getenv("ZARN_IDS"), "ZARN_IDS is not set")
  method = os.getenv("ZARN_METHOD") or "GET"
  local prefix = os.getenv("ZARN_PREFIX") or "/"
  local suffix = os.getenv("ZARN_SUFFIX") or ""
  requests = {}
  for id in io.lines(path) do
    if id ~= "" then requests[#requests + 1] = wrk.format(method, prefix .. id .. suffix) end
  end
  assert(#requests > 0, "no ids in " .. path)
  next_index = (tid * 7919) % #requests + 1
end

function request()
  local r = requests[next_index]
  next_index = next_index % #requests + 1
  return r
end
