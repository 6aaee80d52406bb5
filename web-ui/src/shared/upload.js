// Sends one picture or file to the server's upload action, telling the
// progress as it goes (fetch cannot, hence XMLHttpRequest). Resolves to the
// stored file's {url, name, size}; a refusal rejects with the server's words.
import { NetworkError, Refusal } from './api.js';

// The server's bound on an upload (upload_max_bytes, 20 MiB unless configured
// otherwise): a larger file is refused here before it travels.
export const MAX_UPLOAD_BYTES = 20 * 1024 * 1024;

export function upload(file, { businessId, onProgress } = {}) {
  return new Promise((resolve, reject) => {
    const form = new FormData();
    form.append('file', file, file.name);
    if (businessId) form.append('business_id', String(businessId));
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/chat/file/upload');
    xhr.responseType = 'json';
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && onProgress) onProgress(e.loaded / e.total);
    };
    xhr.onerror = () => reject(new NetworkError('upload failed'));
    xhr.onload = () => {
      const env = xhr.response;
      // A refusal comes as an envelope, some with a status of its own (429
      // when the day's uploads are spent).
      if (env && typeof env.msg === 'string' && env.code !== 200) reject(new Refusal(env));
      else if (xhr.status !== 200 || !env) reject(new NetworkError('HTTP ' + xhr.status));
      else resolve(env.data);
    };
    xhr.send(form);
  });
}

// The message body of a picture or file, as the message store reads it.
export function attachmentBody(stored) {
  return JSON.stringify({ url: stored.url, name: stored.name });
}

export function isPicture(file) {
  return /^image\/(png|jpeg|gif|webp|bmp)$/.test(file.type);
}
