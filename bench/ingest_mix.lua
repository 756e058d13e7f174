-- wrk script: replays Claude Code sessions against an ingest route.
--
-- The mix file (MIX_FILE, written by bench_ingest.py) holds one session's
-- life, one request body per line, built from hook inputs the real CLI sent;
-- byte \1 marks where the session id goes and byte \2 where the envelope's
-- timestamp goes. 100 sessions in total are shared out between wrk's
-- threads; consecutive requests of a thread go to different sessions (as
-- concurrent Claude Code sessions would), each walking through the life and
-- starting over.
--
-- Script argument: the number of wrk threads (wrk ... -s ingest_mix.lua -- 2).
-- Environment: MIX_FILE (the bodies), INGEST_PATH (default
-- /api/v1/ingest/event), TAVRI_TOKEN (the server's install token).
-- Optional: RATE_DELAY_MS makes every connection wait that many
-- milliseconds after each response, for a fixed-rate run.

local threads = {}
local counter = 0
local sessions_total = 100

function setup(thread)
  thread:set("tid", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

-- Each step: a list of literal pieces with 1 (session id) or 2 (timestamp)
-- between them.
local steps = {}

local function load_mix(path)
  local f = assert(io.open(path, "rb"))
  for line in f:lines() do
    if #line > 0 then
      local parts = {}
      local pos = 1
      while true do
        local s = line:find("[\1\2]", pos)
        if not s then
          table.insert(parts, line:sub(pos))
          break
        end
        table.insert(parts, line:sub(pos, s - 1))
        table.insert(parts, line:byte(s))
        pos = s + 1
      end
      table.insert(steps, parts)
    end
  end
  f:close()
end

local n = 0
local delay_ms = tonumber(os.getenv("RATE_DELAY_MS") or "")

function init(args)
  nthreads = tonumber(args[1] or "") or 2
  load_mix(assert(os.getenv("MIX_FILE"), "MIX_FILE is not set"))
  wrk.method = "POST"
  wrk.path = os.getenv("INGEST_PATH") or "/api/v1/ingest/event"
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Authorization"] = "Bearer " .. (os.getenv("TAVRI_TOKEN") or "")
end

function request()
  local per_thread = math.floor(sessions_total / nthreads)
  local local_session = n % per_thread
  local step = steps[math.floor(n / per_thread) % #steps + 1]
  n = n + 1
  local sid = string.format("bench-%d-%04d", tid or 0, local_session)
  local ts = tostring(1765500000000 + n)
  local out = {}
  for i, p in ipairs(step) do
    if p == 1 then out[i] = sid elseif p == 2 then out[i] = ts else out[i] = p end
  end
  return wrk.format(nil, nil, nil, table.concat(out))
end

if delay_ms then
  function delay()
    return delay_ms
  end
end

function response(status, headers, body)
  if status ~= 200 then
    io.stderr:write("unexpected status " .. status .. "\n")
  end
end
