// Calls to the service through jQuery, so the bearer header of the bridge rides along.
// Envelope routes resolve with "data" or fail with "msg"; workspace routes fail with "error".

export class CallError extends Error {
  constructor(message, { status = 0, network = false } = {}) {
    super(message);
    this.status = status;
    this.network = network;
  }
}

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params ?? {})) if (v !== undefined && v !== null) q.set(k, String(v));
  const text = q.toString();
  return text ? `?${text}` : '';
}

// `params` always travel in the query (several routes read only there); a POST carries
// `form` as its URL-encoded body, or `body` (FormData) as multipart.
export function android(route, params = {}, { method = 'GET', form, body, timeout = 0, progress } = {}) {
  const $ = window.jQuery;
  return new Promise((resolve, reject) => {
    const settings = { url: `/api/${route}`, method, cache: false, dataType: 'json', timeout };
    settings.url += query(params);
    if (body instanceof FormData) Object.assign(settings, { data: body, processData: false, contentType: false });
    else if (form) settings.data = form;
    if (progress) {
      settings.xhr = () => {
        const xhr = new XMLHttpRequest();
        xhr.upload.addEventListener('progress', (ev) => {
          if (ev.lengthComputable) progress(Math.round((ev.loaded / ev.total) * 100));
        });
        return xhr;
      };
    }
    $.ajax(settings)
      .done((reply) => {
        if (reply && reply.code === 1) resolve(reply.data);
        else {
          const msg = reply && typeof reply.msg === 'string' ? reply.msg : '请求失败';
          reject(new CallError(msg, { status: 200 }));
        }
      })
      .fail((xhr, textStatus) => {
        let msg = '';
        if (xhr.responseJSON && typeof xhr.responseJSON.msg === 'string') msg = xhr.responseJSON.msg;
        else if (xhr.responseJSON && typeof xhr.responseJSON.error === 'string') msg = xhr.responseJSON.error;
        reject(new CallError(msg || `网络错误 (${xhr.status || textStatus})`, { status: xhr.status, network: true }));
      });
  });
}

export function workspace(path, { method = 'GET', json, params } = {}) {
  const $ = window.jQuery;
  return new Promise((resolve, reject) => {
    const settings = { url: path + query(params), method, cache: false, dataType: 'json' };
    if (json !== undefined) Object.assign(settings, { data: JSON.stringify(json), contentType: 'application/json' });
    $.ajax(settings)
      .done(resolve)
      .fail((xhr) => {
        const msg = xhr.responseJSON && typeof xhr.responseJSON.error === 'string' ? xhr.responseJSON.error : '';
        reject(new CallError(msg || `网络错误 (${xhr.status || 'offline'})`, { status: xhr.status, network: !msg }));
      });
  });
}

// The service takes at most this much content in one upload and refuses a larger body
// before reading it, which the browser sees only as a broken connection: checked here first.
export const UPLOAD_LIMIT = 50 * 1024 * 1024;
export const UPLOAD_LIMIT_TEXT = '上传内容超过 50 MB';
export const uploadTooLarge = (files) => files.reduce((sum, f) => sum + f.size, 0) > UPLOAD_LIMIT;

// The multipart body of an upload: the file as part "data".
export function uploadForm(file) {
  const form = new FormData();
  form.append('data', file, file.name);
  return form;
}

export function envLabel(env) {
  return `Python ${env.pythonVersion} · ${String(env.id).slice(0, 6)}`;
}
