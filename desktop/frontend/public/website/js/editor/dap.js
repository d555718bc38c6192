// The debugger client: `/dap/` with the token, up to 20 attempts 500 ms apart, each message
// framed with its Content-Length header and sent as a binary WebSocket message. Its
// controls are hidden by the bridge; the module stays usable on its own.
import { quorvixWebSocketURL } from '../../desktop-bridge.js';
import { android } from '../api.js';
import { FrameReader, frame } from '../dapframe.js';

export { loadBreakpoints, saveBreakpoints } from '../dapframe.js';

const ATTEMPTS = 20;
const ATTEMPT_GAP_MS = 500;
const encoder = new TextEncoder();

export class DapClient {
  constructor({ onEvent = () => {}, stopRun = () => android('model/stop'), socketURL = quorvixWebSocketURL } = {}) {
    this.onEvent = onEvent;
    this.stopRun = stopRun;
    this.socketURL = socketURL;
    this.seq = 1;
    this.pending = new Map();
    this.reader = new FrameReader();
    this.socket = null;
    this.threadId = null;
    this.stopped = false;
  }

  async connect() {
    for (let i = 0; i < ATTEMPTS; i++) {
      try {
        this.socket = await open(this.socketURL('/dap/'));
        break;
      } catch {
        await new Promise((r) => setTimeout(r, ATTEMPT_GAP_MS));
      }
    }
    if (!this.socket) throw new Error('调试器连接失败');
    this.socket.binaryType = 'arraybuffer';
    this.socket.onmessage = async (ev) => {
      const bytes = ev.data instanceof ArrayBuffer ? new Uint8Array(ev.data) : encoder.encode(String(ev.data));
      for (const m of this.reader.push(bytes)) this.receive(m);
    };
    this.socket.onclose = () => {
      for (const p of this.pending.values()) p.reject(new Error('closed'));
      this.pending.clear();
    };
  }

  receive(m) {
    if (m.type === 'response') {
      const p = this.pending.get(m.request_seq);
      if (!p) return;
      this.pending.delete(m.request_seq);
      if (m.success) p.resolve(m.body ?? {});
      else p.reject(new Error(String(m.message ?? 'DAP request failed')));
    } else if (m.type === 'event') {
      if (m.event === 'stopped') {
        this.stopped = true;
        this.threadId = m.body?.threadId ?? this.threadId;
      } else if (m.event === 'continued') this.stopped = false;
      this.onEvent(m);
    }
  }

  request(command, args) {
    const seq = this.seq++;
    return new Promise((resolve, reject) => {
      this.pending.set(seq, { resolve, reject });
      this.socket.send(frame({ seq, type: 'request', command, arguments: args }));
    });
  }

  // initialize and attach; breakpoints by file (absolute path -> lines) are set before
  // configurationDone.
  async start(files = {}) {
    await this.request('initialize', { adapterID: 'python', clientID: 'qvweb', clientName: 'Quorvix', linesStartAt1: true, columnsStartAt1: true, pathFormat: 'path' });
    const attached = this.request('attach', { justMyCode: true });
    const initialized = new Promise((resolve) => {
      const previous = this.onEvent;
      this.onEvent = (m) => {
        if (m.event === 'initialized') resolve();
        previous(m);
      };
    });
    await initialized;
    for (const [path, lines] of Object.entries(files)) {
      await this.request('setBreakpoints', { source: { path }, breakpoints: lines.map((line) => ({ line })) });
    }
    await this.request('configurationDone', {});
    await attached;
  }

  async step(kind) {
    if (!this.stopped) return;
    const command = { continue: 'continue', stepOver: 'next', stepIn: 'stepIn', stepOut: 'stepOut' }[kind];
    this.stopped = false;
    await this.request(command, { threadId: this.threadId });
  }

  async stackTop() {
    const st = await this.request('stackTrace', { threadId: this.threadId, startFrame: 0, levels: 1 });
    return st.stackFrames?.[0];
  }

  // Asks the debugger to leave the program running on its own, and lets go of it.
  async detach() {
    try {
      if (this.socket?.readyState === WebSocket.OPEN) await this.request('disconnect', { terminateDebuggee: false });
    } catch {
      // the adapter may already have gone
    }
    this.socket?.close();
    this.stopped = false;
  }

  // Detaches first, then ends the run.
  async stop() {
    await this.detach();
    await this.stopRun();
  }
}

function open(url) {
  return new Promise((resolve, reject) => {
    const s = new WebSocket(url);
    s.onopen = () => resolve(s);
    s.onerror = () => reject(new Error('connect'));
  });
}
