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
