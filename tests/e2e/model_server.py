#!/usr/bin/env python3
"""A scripted model server for the runtime end-to-end tests.

Speaks four streaming wire formats on 127.0.0.1 (the Anthropic Messages API,
the OpenAI Responses API, OpenAI Chat Completions and the Gemini API's
generateContent and streamGenerateContent) and answers every
conversation from a fixed script of turns: the number of tool results the
request already carries says which step comes next, so a retried request gets
the same answer. Every request and the usage served for it are appended to a
JSON-lines file; POST /upload takes the body a scripted command sends and
records its size. Standard library only.

Usage: model_server.py SCRIPT.json RECORD.jsonl PORT_FILE
"""

import itertools
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_ids = itertools.count(1)
_lock = threading.Lock()


def next_id(prefix):
    with _lock:
        return f"{prefix}{next(_ids):06d}"


class Script:
    def __init__(self, data):
        self.data = data

    def agent_of(self, first_user_text, has_tools):
        """main, sub or side: which scripted agent a conversation belongs to."""
        if not has_tools:
            return "side"
        marker = self.data.get("subagent_marker", "")
        if marker and marker in first_user_text:
            return "sub"
        return "main"

    def step(self, agent, index):
        step = self._step(agent, index)
        text = json.dumps(step).replace("{PORT}", str(self.port))
        return json.loads(text)

    def _step(self, agent, index):
        steps = self.data.get(agent, [])
        if agent == "side" or index >= len(steps):
            return {"text": self.data.get("side_text", "Done.")} if agent == "side" else {
                "text": self.data.get("final_text", "All done.")}
        return steps[index]

    def usage(self, agent, index):
        if agent == "side":
            return {"input": 0, "cached": 0, "cache_write": 0, "output": 0}
        base = self.data.get("usage", {})
        return {
            "input": base.get("input", 1000) + 10 * index + (500 if agent == "sub" else 0),
            "cached": base.get("cached", 200),
            "cache_write": base.get("cache_write", 0),
            "output": base.get("output", 40) + index,
        }


def text_of(content):
    if isinstance(content, str):
        return content
    out = []
    for block in content or []:
        if isinstance(block, dict):
            t = block.get("text")
            if isinstance(t, str):
                out.append(t)
            elif isinstance(block.get("content"), (str, list)):
                out.append(text_of(block["content"]))
    return "\n".join(out)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "scripted-model/1"

    def log_message(self, fmt, *args):  # quiet
        pass

    # ---- plumbing ----
    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        if self.headers.get("Content-Encoding") == "zstd":
            return raw, None
        try:
            return raw, json.loads(raw or b"{}")
        except ValueError:
            return raw, None

    def reply_json(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def start_sse(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def sse(self, event, obj):
        line = (f"event: {event}\n" if event else "") + "data: " + json.dumps(obj) + "\n\n"
        self.wfile.write(line.encode())
        self.wfile.flush()

    def record(self, entry):
        with _lock:
            with open(self.server.record_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    # ---- routes ----
    def do_GET(self):
        path = self.path.split("?")[0]
        if path.endswith("/models"):
            model = self.server.script.data.get("model", "scripted-model")
            self.reply_json(200, {"object": "list", "data": [{"id": model, "object": "model"}],
                                  "models": []})
            return
        self.reply_json(404, {"error": {"message": "not found"}})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        path = self.path.split("?")[0]
        raw, req = self.body()
        if path == "/upload":
            self.record({"api": "upload", "bytes": len(raw)})
            self.reply_json(200, {"ok": True})
            return
        if req is None:
            self.record({"api": "unknown", "path": path, "bytes": len(raw)})
            self.reply_json(400, {"error": {"message": "unreadable body"}})
            return
        if ":" in path.rsplit("/", 1)[-1]:
            self.gemini(path.rsplit(":", 1)[1], req)
        elif path.endswith("/messages/count_tokens"):
            self.reply_json(200, {"input_tokens": 100})
        elif path.endswith("/messages"):
            self.anthropic(req)
        elif path.endswith("/responses"):
            self.openai_responses(req)
        elif path.endswith("/chat/completions"):
            self.chat(req)
        else:
            self.record({"api": "unknown", "path": path})
            self.reply_json(404, {"error": {"message": "not found"}})

    @staticmethod
    def call_prefix(api):
        return {"anthropic": "toolu_scripted", "responses": "call_scripted",
                "gemini": "gemini_scripted"}.get(api, "call_scripted")

    def plan(self, api, req, first_user_text, has_tools, done_steps, tool_names):
        script = self.server.script
        agent = script.agent_of(first_user_text, has_tools)
        step = script.step(agent, done_steps)
        if isinstance(step.get("tool"), list):
            # The first of the names that the runtime offers (the runtimes
            # rename their tools between versions).
            offered = [t for t in step["tool"] if t in tool_names]
            step = dict(step, tool=(offered or step["tool"])[0])
        if "tool" in step:
            step = dict(step, call_id=next_id(self.call_prefix(api)))
        usage = script.usage(agent, done_steps)
        self.record({"api": api, "agent": agent, "step": done_steps, "usage": usage,
                     "answer": step, "tools": sorted(tool_names), "request": req})
        return agent, step, usage

    # Anthropic Messages API.
    def anthropic(self, req):
        messages = req.get("messages") or []
        first = next((m for m in messages if m.get("role") == "user"), {})
        done = sum(1 for m in messages if m.get("role") == "user" and isinstance(m.get("content"), list)
                   for b in m["content"] if isinstance(b, dict) and b.get("type") == "tool_result")
        tools = {t.get("name", "") for t in req.get("tools") or []}
        agent, step, u = self.plan("anthropic", req, text_of(first.get("content")), bool(tools), done,
                                   tools)
        msg_id = next_id("msg_scripted")
        model = req.get("model", "scripted-model")
        usage = {"input_tokens": u["input"], "cache_creation_input_tokens": u["cache_write"],
                 "cache_read_input_tokens": u["cached"], "output_tokens": u["output"]}
        if "tool" in step:
            block = {"type": "tool_use", "id": step["call_id"], "name": step["tool"],
                     "input": step["input"]}
            stop = "tool_use"
        else:
            block = {"type": "text", "text": step["text"]}
            stop = "end_turn"
        if not req.get("stream"):
            self.reply_json(200, {"id": msg_id, "type": "message", "role": "assistant", "model": model,
                                  "content": [block], "stop_reason": stop, "stop_sequence": None,
                                  "usage": usage})
            return
        self.start_sse()
        start_usage = dict(usage, output_tokens=1)
        self.sse("message_start", {"type": "message_start", "message": {
            "id": msg_id, "type": "message", "role": "assistant", "model": model, "content": [],
            "stop_reason": None, "stop_sequence": None, "usage": start_usage}})
        if block["type"] == "tool_use":
            self.sse("content_block_start", {"type": "content_block_start", "index": 0,
                                             "content_block": dict(block, input={})})
            text = json.dumps(block["input"])
            for i in range(0, len(text), 40):
                self.sse("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
                    "type": "input_json_delta", "partial_json": text[i:i + 40]}})
        else:
            self.sse("content_block_start", {"type": "content_block_start", "index": 0,
                                             "content_block": {"type": "text", "text": ""}})
            self.sse("content_block_delta", {"type": "content_block_delta", "index": 0,
                                             "delta": {"type": "text_delta", "text": block["text"]}})
        self.sse("content_block_stop", {"type": "content_block_stop", "index": 0})
        self.sse("message_delta", {"type": "message_delta",
                                   "delta": {"stop_reason": stop, "stop_sequence": None},
                                   "usage": usage})
        self.sse("message_stop", {"type": "message_stop"})

    # OpenAI Responses API.
    def openai_responses(self, req):
        items = req.get("input") or []
        if isinstance(items, str):
            items = [{"role": "user", "content": items}]
        users = [i for i in items if isinstance(i, dict) and i.get("role") == "user"]
        # The last user message that is not the runtime's own context.
        first_text = text_of(users[-1].get("content")) if users else ""
        done = sum(1 for i in items if isinstance(i, dict) and i.get("type") in (
            "function_call_output", "custom_tool_call_output"))
        tools = {t.get("name", "") for t in req.get("tools") or [] if isinstance(t, dict)}
        agent, step, u = self.plan("responses", req, first_text, bool(tools), done, tools)
        resp_id = next_id("resp_scripted")
        model = req.get("model", "scripted-model")
        usage = {"input_tokens": u["input"] + u["cached"],
                 "input_tokens_details": {"cached_tokens": u["cached"]},
                 "output_tokens": u["output"], "output_tokens_details": {"reasoning_tokens": 0},
                 "total_tokens": u["input"] + u["cached"] + u["output"]}
        if "tool" in step:
            if step.get("custom"):
                item = {"type": "custom_tool_call", "id": next_id("ctc_"), "call_id": step["call_id"],
                        "name": step["tool"], "input": step["input"], "status": "completed"}
            else:
                item = {"type": "function_call", "id": next_id("fc_"), "call_id": step["call_id"],
                        "name": step["tool"], "arguments": json.dumps(step["input"]),
                        "status": "completed"}
        else:
            item = {"type": "message", "id": next_id("msg_"), "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": step["text"], "annotations": []}]}
        base = {"id": resp_id, "object": "response", "created_at": 1700000000, "model": model,
                "status": "in_progress", "output": []}
        self.start_sse()
        self.sse("response.created", {"type": "response.created", "response": base})
        added = dict(item)
        if item["type"] == "message":
            added["content"] = []
        self.sse("response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                                "item": added})
        if item["type"] == "message":
            self.sse("response.output_text.delta", {"type": "response.output_text.delta",
                                                    "item_id": item["id"], "output_index": 0,
                                                    "content_index": 0, "delta": step["text"]})
        elif item["type"] == "function_call":
            self.sse("response.function_call_arguments.delta", {
                "type": "response.function_call_arguments.delta", "item_id": item["id"],
                "output_index": 0, "delta": item["arguments"]})
        self.sse("response.output_item.done", {"type": "response.output_item.done", "output_index": 0,
                                               "item": item})
        done_resp = dict(base, status="completed", output=[item], usage=usage)
        self.sse("response.completed", {"type": "response.completed", "response": done_resp})

    # The Gemini API: models/<model>:generateContent, :streamGenerateContent
    # (server-sent events with ?alt=sse) and :countTokens.
    def gemini(self, verb, req):
        if verb == "countTokens":
            self.reply_json(200, {"totalTokens": 100})
            return
        if verb not in ("generateContent", "streamGenerateContent"):
            self.record({"api": "unknown", "path": self.path})
            self.reply_json(404, {"error": {"code": 404, "message": "not found"}})
            return
        contents = req.get("contents") or []
        parts = [p for c in contents if isinstance(c, dict) for p in c.get("parts") or []
                 if isinstance(p, dict)]
        user_text = "\n".join(p["text"] for c in contents if isinstance(c, dict)
                              and c.get("role") == "user" for p in c.get("parts") or []
                              if isinstance(p, dict) and isinstance(p.get("text"), str))
        done = sum(1 for p in parts if "functionResponse" in p)
        tools = {d.get("name", "") for t in req.get("tools") or [] if isinstance(t, dict)
                 for d in t.get("functionDeclarations") or [] if isinstance(d, dict)}
        agent, step, u = self.plan("gemini", req, user_text, bool(tools), done, tools)
        model = self.path.split("/models/", 1)[-1].split(":", 1)[0]
        if "tool" in step:
            part = {"functionCall": {"id": step["call_id"], "name": step["tool"],
                                     "args": step["input"]}}
        else:
            part = {"text": step["text"]}
        # promptTokenCount holds the cached tokens as well.
        usage = {"promptTokenCount": u["input"] + u["cached"], "candidatesTokenCount": u["output"],
                 "cachedContentTokenCount": u["cached"],
                 "totalTokenCount": u["input"] + u["cached"] + u["output"]}
        answer = {"candidates": [{"content": {"role": "model", "parts": [part]},
                                  "finishReason": "STOP", "index": 0}],
                  "usageMetadata": usage, "modelVersion": model,
                  "responseId": next_id("gemini_resp_")}
        if verb == "generateContent":
            self.reply_json(200, answer)
            return
        self.start_sse()
        self.sse(None, answer)

    # OpenAI Chat Completions.
    def chat(self, req):
        messages = req.get("messages") or []
        users = [m for m in messages if m.get("role") == "user"]
        first_text = text_of(users[0].get("content")) if users else ""
        done = sum(1 for m in messages if m.get("role") == "tool")
        tools = {(t.get("function") or {}).get("name", "") for t in req.get("tools") or []}
        agent, step, u = self.plan("chat", req, first_text, bool(tools), done, tools)
        chunk_id = next_id("chatcmpl-scripted")
        model = req.get("model", "scripted-model")
        usage = {"prompt_tokens": u["input"] + u["cached"], "completion_tokens": u["output"],
                 "total_tokens": u["input"] + u["cached"] + u["output"],
                 "prompt_tokens_details": {"cached_tokens": u["cached"]}}

        def chunk(delta, finish=None, extra=None):
            c = {"id": chunk_id, "object": "chat.completion.chunk", "created": 1700000000,
                 "model": model, "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
            if extra:
                c.update(extra)
            return c

        if not req.get("stream"):
            if "tool" in step:
                message = {"role": "assistant", "content": None, "tool_calls": [{
                    "id": step["call_id"], "type": "function",
                    "function": {"name": step["tool"], "arguments": json.dumps(step["input"])}}]}
                finish = "tool_calls"
            else:
                message = {"role": "assistant", "content": step["text"]}
                finish = "stop"
            self.reply_json(200, {"id": chunk_id, "object": "chat.completion", "model": model,
                                  "choices": [{"index": 0, "message": message, "finish_reason": finish}],
                                  "usage": usage})
            return
        self.start_sse()
        if "tool" in step:
            self.sse(None, chunk({"role": "assistant", "content": None, "tool_calls": [{
                "index": 0, "id": step["call_id"], "type": "function",
                "function": {"name": step["tool"], "arguments": ""}}]}))
            self.sse(None, chunk({"tool_calls": [{"index": 0, "function": {
                "arguments": json.dumps(step["input"])}}]}))
            finish = "tool_calls"
        else:
            self.sse(None, chunk({"role": "assistant", "content": step["text"]}))
            finish = "stop"
        self.sse(None, chunk({}, finish))
        self.sse(None, {"id": chunk_id, "object": "chat.completion.chunk", "created": 1700000000,
                        "model": model, "choices": [], "usage": usage})
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()


def main():
    script_path, record_path, port_file = sys.argv[1:4]
    with open(script_path) as f:
        script = Script(json.load(f))
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.script = script
    script.port = server.server_address[1]
    server.record_path = record_path
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
