// Every call the pages make: a form POST to one of the server's actions,
// answered with the envelope {code, data, msg}.

export class NetworkError extends Error {}

export async function call(path, fields = {}, { method = 'POST' } = {}) {
  const form = new URLSearchParams();
  for (const [k, v] of Object.entries(fields)) {
    if (v !== undefined && v !== null) form.append(k, String(v));
  }
  let res;
  try {
    res = method === 'POST'
      ? await fetch(path, { method, body: form, credentials: 'same-origin' })
      : await fetch(path + '?' + form.toString(), { credentials: 'same-origin' });
  } catch (e) {
    throw new NetworkError(e.message);
  }
  if (!res.ok) throw new NetworkError('HTTP ' + res.status);
  try {
    return await res.json();
  } catch (e) {
    throw new NetworkError('not JSON');
  }
}

// An action that answers anything but code 200 throws, carrying the envelope.
export class Refusal extends Error {
  constructor(envelope) {
    super(envelope.msg);
    this.code = envelope.code;
    this.data = envelope.data;
  }
}

export async function ok(path, fields, opts) {
  const env = await call(path, fields, opts);
  if (env.code !== 200) throw new Refusal(env);
  return env.data;
}

// The server's answer to a passing outage (its database busy or out of reach):
// the same request may well go through a moment later.
export const BUSY = '服务繁忙，请稍后再试';

// A fresh id for one message (client_msg_id). The server stores one message
// per sender and id and answers a repeat with the first, so a send tried again
// under the same id never shows up twice.
export function newMessageId() {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Sends a message (its fields carry its client_msg_id), trying again with the
// very same fields while the network fails or the server answers busy: at most
// `tries` times in all, waiting twice as long before each new try. Answers the
// last envelope; throws the NetworkError of the last try when none got through.
export async function sendMessage(path, fields, { tries = 4, delay = 500, sleep = pause } = {}) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      const env = await call(path, fields);
      if (env.code === 200 || env.msg !== BUSY || attempt >= tries) return env;
    } catch (e) {
      if (!(e instanceof NetworkError) || attempt >= tries) throw e;
    }
    await sleep(delay * 2 ** (attempt - 1));
  }
}
