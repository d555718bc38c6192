// Drives the GTK shell's wire protocol directly and reports what came back through the
// bound "Report" method; the status block turns green when every check held.
const native = window.__quorvixNative;
const pending = new Map();
const listeners = new Map();
let nextId = 1;

window.__quorvixReceive = (m) => {
  if (m.type === 'result') {
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value);
    else p.reject(new Error(m.error));
  } else if (m.type === 'event') {
    for (const fn of listeners.get(m.name) || []) fn(...m.args);
  }
};

function call(method, ...args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    native.post({ type: 'call', id, method, args });
  });
}

function once(name) {
  return new Promise((resolve) => listeners.set(name, [(...args) => resolve(args)]));
}

function loaded(frame) {
  return new Promise((resolve) => {
    if (frame.contentDocument && frame.contentDocument.readyState === 'complete' &&
        frame.contentWindow.location.href !== 'about:blank') resolve();
    else frame.addEventListener('load', () => resolve(), { once: true });
  });
}

async function main() {
  const report = { kind: native && native.kind, tokenLength: native ? native.token.length : 0 };
  const event = once('probe:event');
  native.post({ type: 'ready' });

  const echoArgs = ['文本', 1, { s: '</script>\u2028x' }, [true, null]];
  try {
    const got = await call('Echo', ...echoArgs);
    report.echo = JSON.stringify(got) === JSON.stringify(echoArgs);
  } catch (e) {
    report.echo = 'rejected: ' + e.message;
  }
  try {
    await call('Fail');
    report.fail = 'resolved';
  } catch (e) {
    report.fail = e.message;
  }
  report.event = await event;

  const missing = await fetch('quorvix://app/no-such-file.txt');
  report.missingStatus = missing.status;
  const script = await fetch('shell_probe.js');
  report.scriptStatus = script.status;
  report.scriptType = script.headers.get('content-type');

  const own = document.getElementById('own');
  await loaded(own);
  report.frameHasNative = own.contentWindow.__quorvixNative !== undefined;

  // Neither of these may leave the quorvix scheme.
  const port = new URLSearchParams(location.search).get('port');
  if (port) document.getElementById('foreign').src = 'http://127.0.0.1:' + port + '/frame';
  native.post({ type: 'openURL', url: 'file:///etc/hostname' });
  native.post({ type: 'openURL', url: 'https://example.invalid/opened?via=message' });
  // A message with a wrong token must be dropped.
  window.webkit.messageHandlers.quorvix.postMessage(
    JSON.stringify({ type: 'call', id: 999, method: 'Forged', args: [], token: 'x'.repeat(64) }));

  const good = report.kind === 'gtk' && report.echo === true && report.fail === '探针失败: 坏了' &&
    report.missingStatus === 404 && report.scriptStatus === 200 && report.frameHasNative === false;
  document.getElementById('status').style.background = good ? 'rgb(0, 200, 0)' : 'rgb(200, 0, 0)';
  await call('Report', report);
}

main().catch((e) => call('Report', { error: String(e && e.stack || e) }));
