-- wrk script: replays a Claude Code session mix against POST /api/v1/ingest/event.
--
-- 100 sessions in total, shared out between wrk's threads; consecutive
-- requests of a thread go to different sessions (as concurrent Claude Code
-- sessions would), and each session walks through the same life:
-- SessionStart, UserPromptSubmit, six PreToolUse/PostToolUse pairs over
-- Read, Bash, Grep and Edit (every third Bash fails), PreCompact, a second
-- prompt, two more tool pairs and Stop, then starts over.
--
-- Script argument: the number of wrk threads (wrk ... -s ingest_mix.lua -- 2).
-- TAVRI_TOKEN (environment) is the server's install token.
-- Optional: RATE_DELAY_MS (environment) makes every connection wait that
-- many milliseconds after each response, for a fixed-rate run.

local threads = {}
local counter = 0
local sessions_total = 100

function setup(thread)
  thread:set("tid", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

local function esc(s)
  return (s:gsub('\\', '\\\\'):gsub('"', '\\"'))
end

local tools = {
  {name = "Read", input = '{"file_path":"/home/dev/project/src/main.rs"}',
   response = '{"type":"text","file":{"filePath":"src/main.rs","content":"fn main() {}\\n","numLines":1}}'},
  {name = "Bash", input = '{"command":"cargo test --workspace 2>&1 | tail -n 40","description":"Run tests"}',
   response = '{"stdout":"test result: ok. 42 passed; 0 failed","stderr":"","interrupted":false}'},
  {name = "Grep", input = '{"pattern":"fn handle_","path":"src","output_mode":"files_with_matches"}',
   response = '{"mode":"files_with_matches","filenames":["src/a.rs","src/b.rs"],"numFiles":2}'},
  {name = "Edit", input = '{"file_path":"/home/dev/project/src/lib.rs","old_string":"a","new_string":"b"}',
   response = '{"filePath":"/home/dev/project/src/lib.rs","structuredPatch":[]}'},
}

-- One session's life as a list of step builders.
local steps = {}
local function add(f) table.insert(steps, f) end
add(function(sid) return "SessionStart", "", '{"source":"startup"}', '{"startsSession":true,"clearsNotification":true}' end)
add(function(sid) return "UserPromptSubmit", "", '{"prompt":"Fix the failing handler tests and explain the change"}', '{}' end)
local function tool_pair(i, fail)
  local t = tools[(i - 1) % #tools + 1]
  add(function(sid) return "PreToolUse", t.name, '{"tool_name":"' .. t.name .. '","tool_input":' .. t.input .. ',"tool_use_id":"toolu_' .. i .. '"}', '{}' end)
  if fail then
    add(function(sid) return "PostToolUseFailure", t.name, '{"tool_name":"' .. t.name .. '","tool_input":' .. t.input .. ',"error":"Exit code 101\\nerror: test failed","is_interrupt":false,"duration_ms":2311}', '{}' end)
  else
    add(function(sid) return "PostToolUse", t.name, '{"tool_name":"' .. t.name .. '","tool_input":' .. t.input .. ',"tool_response":' .. t.response .. ',"duration_ms":' .. (40 + i * 13) .. '}', '{}' end)
  end
end
for i = 1, 6 do tool_pair(i, i == 2 or i == 6) end
add(function(sid) return "PreCompact", "", '{"trigger":"auto","context_ratio":0.91}', '{}' end)
add(function(sid) return "UserPromptSubmit", "", '{"prompt":"Now run the whole suite"}', '{}' end)
for i = 7, 8 do tool_pair(i, false) end
add(function(sid) return "Stop", "", '{"stop_hook_active":false,"last_assistant_message":"Done."}', '{"stopsSession":true}' end)

local n = 0
local delay_ms = tonumber(os.getenv("RATE_DELAY_MS") or "")

function init(args)
  nthreads = tonumber(args[1] or "") or 2
  wrk.method = "POST"
  wrk.path = "/api/v1/ingest/event"
  wrk.headers["Content-Type"] = "application/json"
  -- The server's install token (TAVRI_TOKEN, set by bench_ingest.py).
  wrk.headers["Authorization"] = "Bearer " .. (os.getenv("TAVRI_TOKEN") or "")
end

function request()
  local per_thread = math.floor(sessions_total / nthreads)
  local local_session = n % per_thread
  local step = math.floor(n / per_thread) % #steps + 1
  n = n + 1
  local sid = string.format("bench-%d-%d", tid or 0, local_session)
  local hook, tool, payload_rest, flags = steps[step](sid)
  local payload = '{"session_id":"' .. sid .. '","transcript_path":"/home/dev/.claude/projects/p/' .. sid ..
    '.jsonl","cwd":"/home/dev/project","hook_event_name":"' .. hook .. '",' .. payload_rest:sub(2)
  local body = '{"agentClass":"claude-code","sessionId":"' .. sid .. '","agentId":"root","hookName":"' .. hook ..
    '","toolName":"' .. esc(tool) .. '","payload":' .. payload .. ',"cwd":"/home/dev/project","timestamp":' ..
    (1765500000000 + n) .. ',"flags":' .. flags .. '}'
  return wrk.format(nil, nil, nil, body)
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
