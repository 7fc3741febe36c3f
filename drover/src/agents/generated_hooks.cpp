// The hook scripts and plugins the hub generates for agents that take no hook entries in a
// configuration file, and their installation and removal.
#include "drover/src/agents/generated_hooks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "drover/src/agents/hook_manager.h"
#include "drover/src/agents/profiles.h"
#include "platform/agent_settings_lock.h"
#include "platform/agent_settings_shape.h"
#include "platform/files.h"
#include "platform/json_full.h"

namespace vireo_drover::agents::profiles {

namespace fs = std::filesystem;
using platform::json::Json;
using Result = std::expected<void, std::string>;

namespace {

// This is the body of the generated Python plugin. It is appended after the BRIDGE_ARGS,
// BRIDGE_ENV and ENABLED_EVENTS assignments, which its functions read when called. Each hook
// prefixes the session id with "hermes-" and keeps per-session state in a locked dict. It sends a
// SessionStart at most once per session, even when pre_llm_call arrives first. Each event is piped
// as JSON to the bridge command on a daemon thread, in a new process session, with a 60-second
// wait. Every hook swallows exceptions.
constexpr std::string_view kHermesModuleBody = R"PY(import json
import os
import subprocess
import sys
import threading

ENV_KEYS = (
    "TERM_PROGRAM",
    "ITERM_SESSION_ID",
    "TERM_SESSION_ID",
    "TMUX",
    "TMUX_PANE",
    "KITTY_WINDOW_ID",
    "__CFBundleIdentifier",
    "CMUX_WORKSPACE_ID",
    "CMUX_SURFACE_ID",
    "CMUX_SOCKET_PATH",
)

# A bridge that never exits must not pin a thread forever.
_BRIDGE_DEADLINE_SECONDS = 60

_sessions = {}
_lock = threading.Lock()


def _text(value):
    if value is None:
        return ""
    if not isinstance(value, str):
        try:
            value = json.dumps(value, ensure_ascii=False)
        except Exception:
            value = str(value)
    return value.strip()


def _session_id(first, second, kwargs):
    for value in (first, second, kwargs.get("session_id"), kwargs.get("task_id"), kwargs.get("conversation_id")):
        text = _text(value)
        if text:
            return text if text.startswith("hermes-") else "hermes-" + text
    return None


def _state(session_id):
    with _lock:
        state = _sessions.get(session_id)
        if state is None:
            state = {"cwd": "", "last_user": "", "last_assistant": "", "started": False}
            _sessions[session_id] = state
        return state


def _cwd(state, kwargs):
    for key in ("cwd", "working_directory", "directory"):
        text = _text(kwargs.get(key))
        if text:
            state["cwd"] = text
            return text
    if state["cwd"]:
        return state["cwd"]
    try:
        return os.getcwd()
    except Exception:
        return ""


def _tty():
    for stream in (sys.stdin, sys.stdout, sys.stderr):
        try:
            return os.ttyname(stream.fileno())
        except Exception:
            continue
    return os.environ.get("TTY", "")


def _run(data, extra, tty):
    try:
        env = dict(os.environ)
        env.update({str(k): str(v) for k, v in BRIDGE_ENV.items()})
        env.update(extra)
        if tty and not env.get("TTY"):
            env["TTY"] = tty
        child = subprocess.Popen(
            [str(a) for a in BRIDGE_ARGS],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=env,
            start_new_session=True,
        )
        try:
            child.communicate(data, timeout=_BRIDGE_DEADLINE_SECONDS)
        except Exception:
            pass
    except Exception:
        pass


def _send(session_id, state, kwargs, event, fields):
    try:
        if event not in ENABLED_EVENTS:
            return
        payload = {"session_id": session_id, "cwd": _cwd(state, kwargs), "hook_event_name": event}
        payload.update(fields)
        extra = {}
        for key in ENV_KEYS:
            value = os.environ.get(key, "")
            if value:
                extra[key] = value
        data = json.dumps(payload, ensure_ascii=False, default=str).encode("utf-8", "surrogatepass")
        threading.Thread(target=_run, args=(data, extra, _tty()), daemon=True).start()
    except Exception:
        pass


def _start_once(session_id, state, kwargs, platform, model, message):
    if state["started"]:
        return
    state["started"] = True
    _send(session_id, state, kwargs, "SessionStart",
          {"platform": _text(platform), "model": _text(model), "message": _text(message)})


def on_session_start(session_id=None, model=None, platform=None, task_id=None, **kwargs):
    try:
        sid = _session_id(session_id, task_id, kwargs)
        if sid:
            _start_once(sid, _state(sid), kwargs, platform, model, kwargs.get("message"))
    except Exception:
        pass


def on_session_reset(session_id=None, platform=None, model=None, task_id=None, **kwargs):
    on_session_start(session_id=session_id, model=model, platform=platform, task_id=task_id, **kwargs)


def pre_llm_call(session_id=None, user_message=None, model=None, platform=None, task_id=None, **kwargs):
    try:
        sid = _session_id(session_id, task_id, kwargs)
        if not sid:
            return
        state = _state(sid)
        prompt = user_message if isinstance(user_message, str) else _text(user_message)
        _start_once(sid, state, kwargs, platform, model, prompt)
        state["last_user"] = prompt
        _send(sid, state, kwargs, "UserPromptSubmit", {"prompt": prompt})
    except Exception:
        pass


def pre_tool_call(tool_name=None, args=None, task_id=None, session_id=None, **kwargs):
    try:
        sid = _session_id(task_id, session_id, kwargs)
        if not sid:
            return
        _send(sid, _state(sid), kwargs, "PreToolUse",
              {"tool_name": _text(tool_name) or "Tool", "tool_input": args if isinstance(args, dict) else {}})
    except Exception:
        pass


def post_tool_call(tool_name=None, args=None, result=None, task_id=None, session_id=None, **kwargs):
    try:
        sid = _session_id(task_id, session_id, kwargs)
        if not sid:
            return
        fields = {"tool_name": _text(tool_name) or "Tool", "tool_input": args if isinstance(args, dict) else {}}
        error = result.get("error") if isinstance(result, dict) else None
        if error:
            fields["error"] = error if isinstance(error, str) else _text(error)
            _send(sid, _state(sid), kwargs, "PostToolUseFailure", fields)
        else:
            _send(sid, _state(sid), kwargs, "PostToolUse", fields)
    except Exception:
        pass


def post_llm_call(session_id=None, assistant_response=None, task_id=None, **kwargs):
    try:
        sid = _session_id(session_id, task_id, kwargs)
        if not sid:
            return
        state = _state(sid)
        reply = assistant_response if isinstance(assistant_response, str) else _text(assistant_response)
        if not reply:
            return
        state["last_assistant"] = reply
        _send(sid, state, kwargs, "Notification", {"notification_type": "assistant_message", "message": reply})
    except Exception:
        pass


def on_session_end(session_id=None, completed=None, interrupted=None, model=None, platform=None, task_id=None,
                   **kwargs):
    try:
        sid = _session_id(session_id, task_id, kwargs)
        if not sid:
            return
        state = _state(sid)
        _send(sid, state, kwargs, "Stop", {
            "last_assistant_message": state["last_assistant"],
            "platform": _text(platform),
            "model": _text(model),
            "completed": bool(completed),
            "interrupted": bool(interrupted),
        })
    except Exception:
        pass


def on_session_finalize(session_id=None, platform=None, task_id=None, **kwargs):
    try:
        sid = _session_id(session_id, task_id, kwargs)
        if not sid:
            return
        _send(sid, _state(sid), kwargs, "SessionEnd", {"completed": True, "interrupted": False})
        with _lock:
            _sessions.pop(sid, None)
    except Exception:
        pass


_HOOKS = (
    ("on_session_start", on_session_start),
    ("pre_llm_call", pre_llm_call),
    ("pre_tool_call", pre_tool_call),
    ("post_tool_call", post_tool_call),
    ("post_llm_call", post_llm_call),
    ("on_session_end", on_session_end),
    ("on_session_finalize", on_session_finalize),
    ("on_session_reset", on_session_reset),
)


def register(ctx):
    for name, hook in _HOOKS:
        ctx.register_hook(name, hook)
)PY";

// This is the body of the generated JavaScript plugin, appended after the BRIDGE_ARGS, BRIDGE_ENV
// and ENABLED_EVENTS constants. It maps host events to hook-style payloads and tracks sessions and
// message roles in Maps. Subagent sessions report under their parent's id. Most payloads go to the
// bridge without waiting. A PermissionRequest that has a request id and a usable fetch instead
// waits for the bridge's reply and posts it to /question/<id>/reply or /permission/<id>/reply on
// 127.0.0.1. The bridge runs through Bun's spawn when present, else Node's child_process.
// Assistant-text notifications are throttled to one per second per session.
constexpr std::string_view kOpenCodeModuleBody = R"JS(import { execFileSync, spawn as nodeSpawn } from "node:child_process";

const ENV_KEYS = [
  "TERM_PROGRAM",
  "ITERM_SESSION_ID",
  "TERM_SESSION_ID",
  "TMUX",
  "TMUX_PANE",
  "KITTY_WINDOW_ID",
  "__CFBundleIdentifier",
  "CMUX_WORKSPACE_ID",
  "CMUX_SURFACE_ID",
  "CMUX_SOCKET_PATH",
];
const NOTIFICATION_INTERVAL_MS = 1000;
const DEFAULT_PORT = 4096;

function errorText(error) {
  return error && typeof error.message === "string" ? error.message : String(error);
}

function detectTty() {
  let pid = process.pid;
  for (let level = 0; level < 8; level++) {
    let out;
    try {
      out = execFileSync("ps", ["-o", "tty=,ppid=", "-p", String(pid)], {
        encoding: "utf8",
        timeout: 1000,
        stdio: ["ignore", "pipe", "ignore"],
      });
    } catch {
      return "";
    }
    const fields = String(out).trim().split(/\s+/);
    if (fields.length < 2) return "";
    const tty = fields[0];
    if (tty && tty !== "??" && tty !== "?") return tty.startsWith("/dev/") ? tty : "/dev/" + tty;
    const parent = Number.parseInt(fields[1], 10);
    if (!(parent > 1)) return "";
    pid = parent;
  }
  return "";
}

const TTY = detectTty();

function presentEnv() {
  const env = {};
  for (const key of ENV_KEYS) {
    const value = process.env[key];
    if (typeof value === "string" && value !== "") env[key] = value;
  }
  return env;
}

function capitalized(text) {
  return typeof text === "string" && text !== "" ? text[0].toUpperCase() + text.slice(1) : "";
}

function exitMessage(prefix, code, stderr) {
  const detail = String(stderr || "").trim();
  return prefix + code + (detail ? ": " + detail : "");
}

function nodeRun(env, input) {
  return new Promise((resolve) => {
    let settled = false;
    const finish = (value) => {
      if (!settled) {
        settled = true;
        resolve(value);
      }
    };
    try {
      const child = nodeSpawn(BRIDGE_ARGS[0], BRIDGE_ARGS.slice(1), { env, stdio: ["pipe", "pipe", "pipe"] });
      let out = "";
      let err = "";
      child.stdout.setEncoding("utf8");
      child.stdout.on("data", (chunk) => (out += chunk));
      child.stderr.setEncoding("utf8");
      child.stderr.on("data", (chunk) => (err += chunk));
      child.on("error", (error) => {
        console.error("[Drover] node bridge spawn failed: " + errorText(error));
        finish(null);
      });
      child.on("close", (code) => {
        if (code !== 0) {
          console.error(exitMessage("[Drover] node bridge exited ", code, err));
          finish(null);
        } else {
          finish(out);
        }
      });
      child.stdin.on("error", () => {});
      child.stdin.end(input);
    } catch (error) {
      console.error("[Drover] bridge fallback failed: " + errorText(error));
      finish(null);
    }
  });
}

async function runBridge(payload, wantReply) {
  const env = { ...process.env, ...BRIDGE_ENV, ...(payload._env || {}) };
  if (typeof payload._tty === "string" && payload._tty !== "") env.TTY = payload._tty;
  const input = JSON.stringify(payload);
  let output = null;
  let started = false;
  const runtime = globalThis.Bun;
  if (runtime && typeof runtime.spawn === "function") {
    try {
      const child = runtime.spawn(BRIDGE_ARGS, {
        env,
        stdin: new TextEncoder().encode(input),
        stdout: "pipe",
        stderr: "pipe",
      });
      started = true;
      const [code, out, err] = await Promise.all([
        child.exited,
        new Response(child.stdout).text(),
        new Response(child.stderr).text(),
      ]);
      if (code !== 0) {
        console.error(exitMessage("[Drover] bridge exited ", code, err));
        return null;
      }
      output = out;
    } catch (error) {
      if (started) return null;
      console.error("[Drover] Bun bridge spawn failed: " + errorText(error));
    }
  }
  if (!started) output = await nodeRun(env, input);
  if (!wantReply || typeof output !== "string") return null;
  const text = output.trim();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function serverPort(serverUrl) {
  try {
    const port = Number.parseInt(new URL(String(serverUrl)).port, 10);
    if (port > 0) return port;
  } catch {}
  return DEFAULT_PORT;
}

function findFetch(client) {
  if (client && typeof client.fetch === "function") return client.fetch.bind(client);
  try {
    const config = client && client._client && client._client.getConfig && client._client.getConfig();
    if (config && typeof config.fetch === "function") return config.fetch;
  } catch {}
  return null;
}

function answerLists(answers) {
  if (!answers || typeof answers !== "object") return [];
  const lists = [];
  for (const value of Object.values(answers)) {
    const items = Array.isArray(value) ? value : [value];
    lists.push(items.filter((item) => typeof item === "string" && item !== ""));
  }
  return lists;
}

function permissionReply(behavior) {
  if (behavior === "allow") return "once";
  if (behavior === "allow_for_session" || behavior === "always") return "always";
  return "reject";
}

function permissionToolName(permission) {
  if (permission === "bash") return "Bash";
  if (permission === "edit" || permission === "write") return "Write";
  return capitalized(permission) || "Permission";
}

export async function server(input = {}) {
  const client = input.client;
  const port = serverPort(input.serverUrl);
  const sessions = new Map();
  const messages = new Map();

  async function post(path, body) {
    const fetcher = findFetch(client);
    if (!fetcher) return;
    try {
      await fetcher(`http://127.0.0.1:${port}${path}`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(body),
      });
    } catch {}
  }

  function payloadFor(state, sessionId, event, fields) {
    const reported = state && state.parentId ? state.parentId : sessionId;
    return {
      session_id: "opencode-" + reported,
      agent: "opencode",
      _source: "opencode",
      _env: presentEnv(),
      _tty: TTY,
      pid: process.pid,
      hook_event_name: event,
      ...fields,
    };
  }

  async function send(payload) {
    if (!ENABLED_EVENTS.has(payload.hook_event_name)) return;
    if (payload.hook_event_name !== "PermissionRequest" || !payload._opencode_request_id || !findFetch(client)) {
      void runBridge(payload, false);
      return;
    }
    const id = encodeURIComponent(String(payload._opencode_request_id));
    const reply = await runBridge(payload, true);
    const output = reply && typeof reply === "object" ? reply.hookSpecificOutput : null;
    if (!output || typeof output !== "object") return;
    if (payload.tool_name === "AskUserQuestion") {
      const decision = output.decision && typeof output.decision === "object" ? output.decision : null;
      const answers =
        decision && decision.updatedInput && decision.updatedInput.answers
          ? decision.updatedInput.answers
          : output.updatedInput && output.updatedInput.answers;
      const lists = answerLists(answers);
      if (lists.length > 0) await post(`/question/${id}/reply`, { answers: lists });
      return;
    }
    const behavior =
      output.decision && typeof output.decision === "object" && output.decision.behavior
        ? output.decision.behavior
        : output.permissionDecision;
    if (!behavior) return;
    await post(`/permission/${id}/reply`, { reply: permissionReply(behavior) });
  }

  function remember(info) {
    let state = sessions.get(info.id);
    if (!state) {
      state = {
        cwd: "",
        lastAssistant: "",
        pendingTitle: "",
        parentId: info.parentID || "",
        started: false,
        lastNotificationAt: 0,
      };
      sessions.set(info.id, state);
    }
    if (typeof info.directory === "string" && info.directory) state.cwd = info.directory;
    if (info.parentID) state.parentId = info.parentID;
    return state;
  }

  function startPayload(info, state) {
    state.started = true;
    if (state.parentId)
      return payloadFor(state, info.id, "SubagentStart", {
        agent_name: "subagent-" + info.id,
        description: "Subagent started",
      });
    return payloadFor(state, info.id, "SessionStart", { cwd: state.cwd });
  }

  function payloadForEvent(event) {
    const type = event.type;
    const props = event.properties || {};
    if (type === "session.created" || type === "session.updated" || type === "session.deleted") {
      const info = props.info || {};
      if (!info.id) return null;
      const state = remember(info);
      if (type === "session.created") return state.started ? null : startPayload(info, state);
      if (type === "session.deleted") {
        sessions.delete(info.id);
        if (state.parentId)
          return payloadFor(state, info.id, "SubagentStop", {
            agent_name: "subagent-" + info.id,
            description: "Subagent removed",
          });
        return payloadFor(state, info.id, "SessionEnd", {});
      }
      if (typeof info.title === "string" && info.title && !info.title.startsWith("New session"))
        state.pendingTitle = info.title;
      if (!state.started) return startPayload(info, state);
      if (!state.parentId && info.time && info.time.archived) return payloadFor(state, info.id, "SessionEnd", {});
      return null;
    }

    if (type === "message.updated") {
      const info = props.info || {};
      if (info.id && sessions.has(info.sessionID)) messages.set(info.id, { role: info.role, sessionId: info.sessionID });
      return null;
    }

    const part = type === "message.part.updated" ? props.part || {} : null;
    const sessionId = part ? part.sessionID : props.sessionID;
    const state = sessions.get(sessionId);
    if (!state) return null;
    const make = (name, fields) => payloadFor(state, sessionId, name, fields);

    switch (type) {
      case "session.status": {
        if (!props.status || props.status.type !== "idle") return null;
        if (state.parentId) {
          sessions.delete(sessionId);
          return make("SubagentStop", { agent_name: "subagent-" + sessionId, description: "Subagent completed" });
        }
        return make("Stop", { last_assistant_message: state.lastAssistant, session_title: state.pendingTitle });
      }
      case "message.part.updated": {
        if (part.type === "text") {
          const message = messages.get(part.messageID);
          const text = typeof part.text === "string" ? part.text : "";
          if (message && message.role === "user") return make("UserPromptSubmit", { prompt: text });
          if (!message || message.role !== "assistant") return null;
          const changed = text !== state.lastAssistant;
          state.lastAssistant = text;
          const now = Date.now();
          if (!changed || now - state.lastNotificationAt < NOTIFICATION_INTERVAL_MS) return null;
          state.lastNotificationAt = now;
          return make("Notification", { notification_type: "assistant_message", message: text });
        }
        if (part.type === "tool") {
          const status = part.state && part.state.status;
          let name;
          if (status === "running" || status === "pending") name = "PreToolUse";
          else if (status === "completed" || status === "error") name = "PostToolUse";
          else return null;
          return make(name, {
            tool_name: capitalized(part.tool) || "Tool",
            tool_input: (part.state && part.state.input) || {},
            tool_state: status,
          });
        }
        return null;
      }
      case "permission.asked": {
        const permission = props.permission || props.type || "";
        const patterns = Array.isArray(props.patterns) ? props.patterns.map(String) : [];
        const metadata = props.metadata && typeof props.metadata === "object" ? props.metadata : {};
        let toolInput;
        if (permission === "bash") toolInput = { ...metadata, command: patterns.join(" && ") };
        else if (permission === "edit" || permission === "write")
          toolInput = { ...metadata, file_path: patterns.length > 0 ? patterns[0] : "" };
        else toolInput = { ...metadata, permission_type: permission, patterns };
        return make("PermissionRequest", {
          tool_name: permissionToolName(permission),
          tool_input: toolInput,
          _opencode_request_id: props.id,
        });
      }
      case "question.asked": {
        const questions = (Array.isArray(props.questions) ? props.questions : []).map((q, index) => ({
          id: q && q.id !== undefined ? q.id : String(index),
          header: (q && q.header) || "",
          question: (q && q.question) || "",
          options: (q && Array.isArray(q.options) ? q.options : []).map((o) => ({
            label: typeof o === "string" ? o : (o && o.label) || "",
          })),
          multiple: Boolean(q && q.multiple),
        }));
        return make("PermissionRequest", {
          tool_name: "AskUserQuestion",
          tool_input: { questions },
          _opencode_request_id: props.id,
        });
      }
      case "session.error": {
        const error = props.error;
        const message =
          (error && error.data && error.data.message) ||
          (error && error.message) ||
          (typeof error === "string" && error) ||
          "Session error";
        return make("Error", { message });
      }
      case "session.compacted":
        return make("Notification", { message: "Context compacted" });
      case "session.next.step.ended": {
        const tokens = props.tokens || {};
        return make("TokenUsage", {
          input_tokens: tokens.input ?? props.input_tokens ?? 0,
          output_tokens: tokens.output ?? props.output_tokens ?? 0,
          cost: props.cost ?? 0,
        });
      }
      case "session.next.step.failed":
        return make("Error", { message: (props.error && props.error.message) || "Step failed" });
      case "session.next.shell.started":
        return make("ShellExecutionStart", { command: props.command || "" });
      case "session.next.shell.ended":
        return make("ShellExecutionEnd", { command: "", output: props.output || "" });
      case "session.next.compaction.started":
        return make("Notification", { message: "Compacting context (" + (props.reason || "auto") + ")" });
      case "session.next.compaction.ended":
        return make("Notification", { message: "Context compaction complete" });
      case "session.next.tool.failed":
        return make("PostToolUseFailure", {
          tool_name: "tool:" + (props.callID || "unknown"),
          message: (props.error && props.error.message) || props.message || "Tool failed",
        });
      case "session.next.reasoning.ended":
        return make("AgentThought", { thought: props.text || "" });
      case "session.next.retried":
        return make("Notification", { message: "Retrying (attempt " + (props.attempt ?? "?") + ")" });
      case "todo.updated":
        return make("Notification", {
          message: "Todo updated: " + (Array.isArray(props.todos) ? props.todos.length : 0) + " items",
        });
      default:
        return null;
    }
  }

  return {
    name: "Drover",
    description: "Forward OpenCode hook events to Drover.",
    async event({ event } = {}) {
      try {
        const payload = payloadForEvent(event || {});
        if (payload) await send(payload);
      } catch {}
    },
    async dispose() {
      const started = [...sessions.entries()].filter(([, state]) => state.started);
      sessions.clear();
      messages.clear();
      for (const [id, state] of started) {
        const payload = state.parentId
          ? payloadFor(state, id, "SubagentStop", { agent_name: "subagent-" + id })
          : payloadFor(state, id, "SessionEnd", {});
        if (!ENABLED_EVENTS.has(payload.hook_event_name)) continue;
        await runBridge(payload, false);
      }
    },
    async "shell.env"(_input, output) {
      if (!output || typeof output !== "object") return;
      if (!output.env || typeof output.env !== "object") output.env = {};
      Object.assign(output.env, presentEnv());
      if (TTY) output.env.TTY = TTY;
    },
  };
}

export default server;
)JS";

// Outside text (paths, labels) reaches Python only as data: a string literal handed to json.loads.
std::string python_json_literal(std::string_view json_text) {
  // Serializing a JSON string value quotes and escapes the text, so Python receives one string
  // literal to parse. For example the text [1] becomes json.loads("[1]").
  return "json.loads(" + platform::json::compact(Json(std::string(json_text))) + ")";
}

// Creates every missing parent, and a folder that already exists is not an error. A failure names
// the folder and the system error text.
Result create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("create " + folder.string() + ": " + ec.message());
  return {};
}

// A user's own file of the same name is never replaced.
Result ensure_ours(const fs::path& path, const HookProfile& profile) {
  // A missing path passes, and so does a file that contains_marker accepts. Any other existing
  // file stops the caller before it writes that file.
  if (!platform::files::exists(path) || contains_marker(path, profile)) return {};
  return std::unexpected(path.string() + " was not written by Drover; it was left unchanged");
}

// Unchanged bytes and mode leave the file alone; otherwise it is replaced atomically.
Result write_generated(const fs::path& path, std::string_view text, std::optional<mode_t> mode) {
  // Without a mode, every call rewrites the file through hook_manager::atomic_write. The check for
  // unchanged bytes and mode below applies only when a mode is given.
  if (!mode) return hook_manager::atomic_write(path, text);
  struct stat st{};
  const bool present = ::stat(path.c_str(), &st) == 0;
  // Masking with 07777 keeps only the permission and special bits. A regular file whose st_mode is
  // 0100755 therefore compares equal to 0755.
  if (present && (st.st_mode & 07777) == *mode)
    if (auto old = platform::files::read(path); old && *old == text) return {};
  if (auto ok = platform::files::writeAtomic(path, text, *mode); !ok)
    return std::unexpected("write " + path.string() + ": " + ok.error());
  // The mode is applied again after the write. If chmod fails, the call reports errno's text, and
  // the new bytes stay written.
  if (::chmod(path.c_str(), *mode) != 0)
    return std::unexpected("chmod " + path.string() + ": " + std::strerror(errno));
  return {};
}

// Folders are never removed here, and a file without the marker stays. Removal errors are ignored,
// so callers report success even when the file remains.
void remove_marked(const fs::path& path, const HookProfile& profile) {
  if (platform::files::isDirectory(path) || !contains_marker(path, profile)) return;
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// Builds a bash hook script. The script reads all of stdin, pipes it to the bridge in the
// background with its output discarded, and at once prints {"cancel":false}, so the agent
// continues without waiting for the bridge. The call fails only when the bridge binary cannot be
// ensured.
std::expected<std::string, std::string> executable_hook_script(const HookProfile& profile,
                                                               std::string_view event_name) {
  auto bridge = hook_manager::ensure_bridge_binary();
  if (!bridge) return std::unexpected(bridge.error());
  std::string command;
  // The parts are joined with single spaces exactly as bridge_command_parts returns them; this
  // code adds no quoting of its own.
  for (const auto& part : hook_manager::bridge_command_parts(
           *bridge, {"--source", profile.source_label, "--event", std::string(event_name)})) {
    if (!command.empty()) command += ' ';
    command += part;
  }
  std::string text = "#!/bin/bash\n";
  // marker_text(profile) goes on the second line as a shell comment; contains_marker is what later
  // install and uninstall calls consult.
  text += "# " + marker_text(profile) + "\n";
  // The command substitution reads stdin to its end before the bridge starts and drops trailing
  // newlines. printf '%s' then passes the text on without interpreting backslashes.
  text += "INPUT=$(cat)\n";
  // The trailing & detaches the bridge pipeline from the script. The bridge's stdout and stderr go
  // to /dev/null, so the only thing the agent reads is the line printed next.
  text += "printf '%s' \"$INPUT\" | " + command + " >/dev/null 2>&1 &\n";
  text += "printf '{\"cancel\":false}'\n";
  return text;
}

// Returns two name and text pairs, plugin.yaml and __init__.py, each starting with the same marker
// comment line. The call fails only when bridge_args_json fails.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> hermes_plugin_files(
    const HookProfile& profile) {
  // The bridge arguments come as JSON text, and they are embedded below as data through
  // python_json_literal, never spliced into code.
  auto args = bridge_args_json(profile);
  if (!args) return std::unexpected(args.error());
  const std::string marker_line = "# " + marker_text(profile) + "\n";
  std::string manifest = marker_line;
  manifest +=
      "name: drover\n"
      "version: 1.0.0\n"
      "description: Forward Hermes Agent plugin hooks to Drover\n"
      "provides_hooks:\n";
  // This manifest list names the same eight hooks as _HOOKS in kHermesModuleBody. A hook added to
  // one and not the other is either never registered or declared with no function behind it.
  for (const char* hook : {"on_session_start", "pre_llm_call", "pre_tool_call", "post_tool_call", "post_llm_call",
                           "on_session_end", "on_session_finalize", "on_session_reset"})
    manifest += std::string("  - ") + hook + "\n";

  std::string module = marker_line;
  module +=
      "\"\"\"Drover Hermes plugin.\n"
      "\n"
      "Generated by Drover. Reinstall from settings if you need to refresh it.\n"
      "\"\"\"\n"
      "import json\n"
      "\n";
  // These three assignments must come before kHermesModuleBody. The body's _run and _send read
  // BRIDGE_ARGS, BRIDGE_ENV and ENABLED_EVENTS as module globals.
  module += "BRIDGE_ARGS = " + python_json_literal(*args) + "\n";
  module += "BRIDGE_ENV = " + python_json_literal(bridge_env_json_labeled()) + "\n";
  // The JSON list is turned into a Python set, and _send drops any event whose name is not in it.
  module += "ENABLED_EVENTS = set(" + python_json_literal(enabled_event_names_json(profile)) + ")\n";
  module += "\n";
  module += kHermesModuleBody;
  return std::vector<std::pair<std::string, std::string>>{{"plugin.yaml", std::move(manifest)},
                                                          {"__init__.py", std::move(module)}};
}

// Produces the JavaScript plugin text: a marker comment first, then the three constants, then
// kOpenCodeModuleBody, which refers to them. The call fails only when bridge_args_json fails.
std::expected<std::string, std::string> opencode_plugin_source(const HookProfile& profile) {
  auto args = bridge_args_json(profile);
  if (!args) return std::unexpected(args.error());
  std::string text = "// " + marker_text(profile) + "\n\n";
  text += "// Generated by Drover. Reinstall from settings if you need to refresh it.\n\n";
  // JSON texts are valid JavaScript literals, so embedded values stay data.
  text += "const BRIDGE_ARGS = " + *args + ";\n";
  // In the module's runBridge this object is spread after process.env and before the payload's own
  // _env. Per-payload values therefore override it, and it overrides the inherited environment.
  text += "const BRIDGE_ENV = " + bridge_env_json_labeled() + ";\n";
  text += "const ENABLED_EVENTS = new Set(" + enabled_event_names_json(profile) + ");\n";
  text += kOpenCodeModuleBody;
  return text;
}

std::expected<void, std::string> write_plugin_file(const HookProfile& profile, const fs::path& plugin_path) {
  // Refuses a path with nothing to create above it. For example "x.js" has no parent path, and "/"
  // is its own parent.
  if (!plugin_path.has_parent_path() || plugin_path.parent_path() == plugin_path)
    return std::unexpected("Plugin path has no parent directory");
  // The folder is created before the ownership check, so a refusal can leave a newly created,
  // empty parent folder behind.
  if (auto ok = create_folder(plugin_path.parent_path()); !ok) return ok;
  if (auto ok = ensure_ours(plugin_path, profile); !ok) return ok;
  auto text = opencode_plugin_source(profile);
  if (!text) return std::unexpected(text.error());
  // No mode is passed, so the plugin file is rewritten through atomic_write on every install, even
  // when its text is unchanged.
  return write_generated(plugin_path, *text, std::nullopt);
}

std::expected<void, std::string> set_plugin_enabled(const fs::path& list_path, const fs::path& plugin_path,
                                                    bool enabled) {
  // OpenCode's own settings: edited under the lock every installer holds for such a file.
  auto hold = platform::agent_settings::lock(list_path, platform::agent_settings::MissingFolder::create);
  if (!hold) return std::unexpected(hold.error());
  auto doc = hook_manager::read_json_config(list_path);
  // A read failure is passed through unchanged. A document that is not an object is refused, so
  // nothing is written.
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object())
    return std::unexpected(list_path.string() + " does not hold a JSON object at the top level; it was left unchanged");
  const std::string bare = plugin_path.string();
  const std::string url = "file://" + bare;
  auto it = doc->find("plugin");
  const Json* held = it == doc->end() ? nullptr : &*it;
  using platform::agent_settings::JsonShape;
  // shapeRefusal judges whether the existing "plugin" value is usable as a list. When it refuses,
  // enabling fails with its message, while disabling succeeds and leaves the file untouched.
  if (auto refused = platform::agent_settings::shapeRefusal(list_path, "\"plugin\"", held, JsonShape::list)) {
    // The user's value: the hub's item is only ever in a list, so a removal has nothing to take.
    if (!enabled) return {};
    return std::unexpected(*refused);
  }
  Json list = Json::array();
  if (held && held->is_array())
    for (const auto& item : *held)
      if (!(item.is_string() && (item.get_ref<const std::string&>() == url || item.get_ref<const std::string&>() == bare)))
        list.push_back(item);
  if (enabled) list.push_back(url);
  // A disable that leaves the list empty erases the key rather than writing "plugin": []. A list
  // that still holds other items is written back without the hub's entry.
  if (!enabled && list.empty()) doc->erase("plugin");
  else (*doc)["plugin"] = std::move(list);
  return hook_manager::write_json_config(list_path, *doc);
}

namespace generated_hooks {

// Every selected event's script is checked for ownership before anything changes. A foreign file
// under any selected name therefore stops the install before a removal or a write. Then the marked
// scripts of events that are not selected are removed, and the selected scripts are written. A
// failure partway through leaves the earlier scripts written.
Result install_cline(const HookProfile& profile, const fs::path& folder) {
  if (auto ok = create_folder(folder); !ok) return ok;
  // selected is the set of events to install as effective_events picks them from the profile, and
  // events are matched to it by name.
  const auto selected = effective_events(profile);
  for (const auto& event : selected)
    if (auto ok = ensure_ours(folder / event.name, profile); !ok) return ok;
  for (const auto& event : profile.events) {
    bool chosen = false;
    // This is a linear scan by name; an event in profile.events whose name appears in selected
    // keeps its script.
    for (const auto& s : selected) chosen = chosen || s.name == event.name;
    if (!chosen) remove_marked(folder / event.name, profile);
  }
  for (const auto& event : selected) {
    auto script = executable_hook_script(profile, event.name);
    if (!script) return std::unexpected(script.error());
    // Mode 0755 lets the agent run the script directly. A script with the same bytes and mode
    // already present is left untouched.
    if (auto ok = write_generated(folder / event.name, *script, 0755); !ok) return ok;
  }
  return {};
}

// Tries every event name in the profile, selected or not, and removes only files contains_marker
// accepts. The call always succeeds.
Result uninstall_cline(const HookProfile& profile, const fs::path& folder) {
  for (const auto& event : profile.events) remove_marked(folder / event.name, profile);
  return {};
}

// Folder checks come first, then generation, then folder creation. A failure to generate the files
// therefore leaves no new folder behind.
Result install_hermes(const HookProfile& profile, const fs::path& folder) {
  // A folder of someone else's plugin under the same name stays as it is.
  std::error_code ec;
  // An empty folder is accepted as is. The non-throwing fs::is_empty returns false on error, so an
  // unreadable folder falls through to the marker check.
  if (platform::files::isDirectory(folder) && !fs::is_empty(folder, ec) && !contains_marker(folder, profile))
    return std::unexpected(folder.string() + " holds a plugin not written by Drover; it was left unchanged");
  if (platform::files::exists(folder) && !platform::files::isDirectory(folder))
    return std::unexpected(folder.string() + " is not a folder; it was left unchanged");
  auto files = hermes_plugin_files(profile);
  if (!files) return std::unexpected(files.error());
  if (auto ok = create_folder(folder); !ok) return ok;
  for (const auto& [name, text] : *files) {
    // Each file is checked again by name, because an empty or newly created folder passes the
    // folder-level check.
    if (auto ok = ensure_ours(folder / name, profile); !ok) return ok;
    if (auto ok = write_generated(folder / name, text, std::nullopt); !ok) return ok;
  }
  return {};
}

Result uninstall_hermes(const HookProfile& profile, const fs::path& folder) {
  // The whole folder is removed only when contains_marker accepts it. A missing folder or a
  // foreign one is left as is, with success returned.
  if (!platform::files::isDirectory(folder) || !contains_marker(folder, profile)) return {};
  std::error_code ec;
  // Removes the folder and all of its contents, including any files added after the install.
  // Errors are ignored.
  fs::remove_all(folder, ec);
  return {};
}

// The plugin file is written first. The settings list is touched only when the profile names a
// config path, and a failure there leaves the written plugin file in place.
Result install_opencode(const HookProfile& profile, const fs::path& plugin_path) {
  if (auto ok = write_plugin_file(profile, plugin_path); !ok) return ok;
  if (!profile.plugin_config_path) return {};
  // The configured path is resolved through resolve_home_path before it is locked, created if
  // needed, and edited.
  return set_plugin_enabled(resolve_home_path(*profile.plugin_config_path), plugin_path, true);
}

// The file is removed before the list is edited. remove_marked keeps a file it does not recognize,
// but the list entry matching this path is still taken out.
Result uninstall_opencode(const HookProfile& profile, const fs::path& plugin_path) {
  remove_marked(plugin_path, profile);
  if (!profile.plugin_config_path) return {};
  const fs::path list_path = resolve_home_path(*profile.plugin_config_path);
  // Removal never brings a missing plugin list into being.
  if (!platform::files::exists(list_path)) return {};
  return set_plugin_enabled(list_path, plugin_path, false);
}

}  // namespace generated_hooks
}  // namespace vireo_drover::agents::profiles
