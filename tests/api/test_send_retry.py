"""The pages' send (web-ui/src/shared/api.js, which the chat window and the
workbench both use) run by Node.js against a scripted fetch: a send whose
answer is lost or busy goes again with the very same fields, its client
message id included, a bounded number of times."""
import json
import os
import pathlib
import subprocess

import pytest

API = pathlib.Path(__file__).resolve().parents[2] / "web-ui" / "src" / "shared" / "api.js"

SCRIPT = """
import { sendMessage, newMessageId, BUSY } from %s;
const ok = { code: 200, data: { message_id: 7 }, msg: '发送成功' };
const busy = { code: 400, data: null, msg: BUSY };
const refused = { code: 301, data: null, msg: '当前客服不在线' };
const answers = JSON.parse(process.env.ANSWERS).map((a) => ({ ok, busy, refused }[a] || a));
const bodies = [];
const waits = [];
globalThis.fetch = async (path, init) => {
  bodies.push(init.body.toString());
  const a = answers.shift();
  if (a === 'down') throw new TypeError('Failed to fetch');
  if (a === '503') return { ok: false, status: 503 };
  return { ok: true, json: async () => a };
};
let result;
try {
  result = await sendMessage('/chat/message/sendvisite', { client_msg_id: 'abc', message: 'hi' },
    { sleep: async (ms) => { waits.push(ms); } });
} catch (e) {
  result = e.constructor.name;
}
const ids = Array.from({ length: 100 }, newMessageId);
console.log(JSON.stringify({ result, bodies, waits, ids }));
"""


def run(answers):
    out = subprocess.run(
        ["node", "--input-type=module", "-e", SCRIPT % json.dumps(API.as_uri())],
        env=dict(os.environ, ANSWERS=json.dumps(answers)), capture_output=True, text=True,
        timeout=60, check=True)
    return json.loads(out.stdout)


@pytest.mark.parametrize("answers,result,tries", [
    (["ok"], "ok", 1),
    (["down", "busy", "503", "ok"], "ok", 4),
    (["down", "down", "down", "down", "ok"], "NetworkError", 4),
    (["busy"] * 5, "busy", 4),
    # A refusal is an answer: trying again could not change it.
    (["refused", "ok"], "refused", 1),
])
def test_send_goes_again_with_the_same_id(answers, result, tries):
    got = run(answers)
    named = {"ok": 200, "busy": 400, "refused": 301}
    if result == "NetworkError":
        assert got["result"] == "NetworkError"
    else:
        assert got["result"]["code"] == named[result]
    assert len(got["bodies"]) == tries
    assert set(got["bodies"]) == {"client_msg_id=abc&message=hi"}
    # Each wait longer than the one before.
    assert got["waits"] == sorted(set(got["waits"])) and len(got["waits"]) == tries - 1


def test_message_ids_take_the_form_the_server_accepts():
    ids = run(["ok"])["ids"]
    assert len(set(ids)) == len(ids)
    assert all(1 <= len(i) <= 64 and all(c in "0123456789abcdef" for c in i) for i in ids)
