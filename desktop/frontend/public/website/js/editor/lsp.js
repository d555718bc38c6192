// Our own Language Server Protocol client over the Monaco editor's providers: the whole
// document is sent 50 ms after the last edit, requests give up after 5 s, and every text the
// server sends is shown as text or as markdown without HTML.
import { quorvixWebSocketURL } from '../../desktop-bridge.js';
import { workspace } from '../api.js';

export const CLIENT_NAME = 'Quorvix Windows Monaco';
const SYNC_MS = 50;
const REQUEST_MS = 5000;

export const LSP_TEXTS = {
  connect: 'Python 语言服务连接失败',
  closed: 'Python 语言服务已断开',
  init: 'Python 语言服务初始化失败',
  config: '未能读取 Python 语言服务配置；请检查 Python SDK 的语言服务依赖',
};

// pylsp 1.7 reads only rope_autoimport.enabled; later ones read completions and code_actions.
export const SERVER_SETTINGS = {
  pylsp: {
    plugins: {
      pyflakes: { enabled: true },
      pycodestyle: { enabled: true },
      rope_autoimport: { enabled: true, completions: { enabled: true }, code_actions: { enabled: true } },
    },
  },
};

// The document address of a project file: the root followed by each segment percent-encoded.
export function documentURI(rootUri, relativePath) {
  const base = String(rootUri).replace(/\/+$/, '');
  return `${base}/${String(relativePath).split('/').map(encodeURIComponent).join('/')}`;
}

function markdown(value) {
  return { value: String(value ?? ''), isTrusted: false, supportHtml: false };
}

function docText(doc) {
  if (doc === undefined || doc === null) return undefined;
  if (typeof doc === 'string') return { value: doc.replace(/[\\`*_{}[\]()#+\-.!<>]/g, '\\$&'), isTrusted: false, supportHtml: false };
  if (doc.kind === 'markdown') return markdown(doc.value);
  return { value: String(doc.value ?? '').replace(/[\\`*_{}[\]()#+\-.!<>]/g, '\\$&'), isTrusted: false, supportHtml: false };
}

export const lspConfig = (project) => workspace('/api/lsp/config', { params: { project } });

export class LspClient {
  constructor({ monaco, project, report }) {
    this.monaco = monaco;
    this.project = project;
    this.report = report; // (text) => an error line in the output panel
    this.socket = null;
    this.ready = false;
    this.nextId = 1;
    this.pending = new Map();
    this.documents = new Map(); // uri -> { model, version, timer, listener }
    this.rootUri = '';
    this.providers = [];
    this.generation = 0;
  }

  // config: the reply to /api/lsp/config when the page asked for it already; a restart asks again.
  async start(config = null) {
    const generation = ++this.generation;
    this.stopSocket();
    try {
      config = await (config ?? lspConfig(this.project));
    } catch {
      this.report(LSP_TEXTS.config);
      return;
    }
    if (generation !== this.generation) return;
    this.rootUri = String(config.rootUri ?? '');
    const socket = new WebSocket(quorvixWebSocketURL(`/lsp?project=${encodeURIComponent(this.project)}`));
    this.socket = socket;
    let opened = false;
    socket.onerror = () => {
      if (!opened && this.socket === socket) this.report(LSP_TEXTS.connect);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.ready = false;
      this.failPending();
      if (opened) this.report(LSP_TEXTS.closed);
    };
    socket.onmessage = (ev) => this.receive(ev.data);
    socket.onopen = async () => {
      opened = true;
      try {
        await this.request('initialize', {
          processId: null,
          clientInfo: { name: CLIENT_NAME },
          rootUri: this.rootUri,
          workspaceFolders: [{ uri: this.rootUri, name: this.project }],
          capabilities: {
            textDocument: {
              synchronization: { dynamicRegistration: false, didSave: false },
              completion: { completionItem: { snippetSupport: true, documentationFormat: ['markdown', 'plaintext'] } },
              hover: { contentFormat: ['markdown', 'plaintext'] },
              signatureHelp: { signatureInformation: { documentationFormat: ['markdown', 'plaintext'] } },
              codeAction: { codeActionLiteralSupport: { codeActionKind: { valueSet: ['', 'quickfix', 'refactor', 'source'] } } },
              publishDiagnostics: { relatedInformation: false },
            },
            workspace: { configuration: true, workspaceFolders: true },
          },
          initializationOptions: SERVER_SETTINGS,
        });
      } catch {
        if (this.socket === socket) this.report(LSP_TEXTS.init);
        return;
      }
      if (this.socket !== socket) return;
      this.notify('initialized', {});
      this.ready = true;
      for (const [uri, doc] of this.documents) this.sendOpen(uri, doc);
      this.notify('workspace/didChangeConfiguration', { settings: SERVER_SETTINGS });
    };
    this.registerProviders();
  }

  stopSocket() {
    this.ready = false;
    if (this.socket) {
      const s = this.socket;
      this.socket = null;
      s.onclose = null;
      s.onerror = null;
      s.close();
    }
    this.failPending();
  }

  restart() {
    return this.start();
  }

  failPending() {
    for (const { reject, timer } of this.pending.values()) {
      clearTimeout(timer);
      reject(new Error('closed'));
    }
    this.pending.clear();
  }

  send(message) {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify({ jsonrpc: '2.0', ...message }));
  }

  notify(method, params) {
    this.send({ method, params });
  }

  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error('timeout'));
      }, REQUEST_MS);
      this.pending.set(id, { resolve, reject, timer });
      this.send({ id, method, params });
    });
  }

  receive(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (m.id !== undefined && m.method === undefined) {
      const p = this.pending.get(m.id);
      if (!p) return;
      this.pending.delete(m.id);
      clearTimeout(p.timer);
      if (m.error) p.reject(new Error(String(m.error.message ?? 'error')));
      else p.resolve(m.result);
      return;
    }
    if (m.method === 'workspace/configuration') {
      this.send({ id: m.id, result: (m.params?.items ?? []).map(() => ({})) });
    } else if (m.method === 'workspace/workspaceFolders') {
      this.send({ id: m.id, result: [{ uri: this.rootUri, name: this.project }] });
    } else if (m.method === 'textDocument/publishDiagnostics') {
      this.markers(m.params);
    } else if (m.method === 'window/showMessage') {
      // Errors and warnings only: what the service says when the server cannot do its work.
      if (m.params?.type === 1 || m.params?.type === 2) this.report(String(m.params.message ?? ''));
    } else if (m.id !== undefined) {
      this.send({ id: m.id, error: { code: -32601, message: 'method not found' } });
    }
  }

  // A Python model of the editor, addressed by its project-relative path.
  open(model, relativePath) {
    const uri = documentURI(this.rootUri || 'file:///', relativePath);
    if (this.documents.has(uri)) return;
    const doc = { model, version: 1, timer: 0, relativePath };
    doc.listener = model.onDidChangeContent(() => {
      clearTimeout(doc.timer);
      doc.timer = setTimeout(() => this.sync(doc), SYNC_MS);
    });
    this.documents.set(uri, doc);
    if (this.ready) this.sendOpen(uri, doc);
  }

  // Sends the pending edit now. A request must not wait for the timer: completion after a
  // typed "." comes within the 50 ms and would be answered for the text before it.
  sync(doc) {
    if (!doc.timer) return;
    clearTimeout(doc.timer);
    doc.timer = 0;
    doc.version++;
    if (this.ready) {
      this.notify('textDocument/didChange', {
        textDocument: { uri: this.uriOf(doc), version: doc.version },
        contentChanges: [{ text: doc.model.getValue() }],
      });
    }
  }

  uriOf(doc) {
    return documentURI(this.rootUri, doc.relativePath);
  }

  close(model) {
    for (const [uri, doc] of this.documents) {
      if (doc.model !== model) continue;
      clearTimeout(doc.timer);
      doc.listener.dispose();
      this.documents.delete(uri);
      if (this.ready) this.notify('textDocument/didClose', { textDocument: { uri: this.uriOf(doc) } });
    }
  }

  sendOpen(_uri, doc) {
    this.notify('textDocument/didOpen', {
      textDocument: { uri: this.uriOf(doc), languageId: 'python', version: doc.version, text: doc.model.getValue() },
    });
  }

  docOf(model) {
    for (const doc of this.documents.values()) if (doc.model === model) return doc;
    return null;
  }

  markers(params) {
    const doc = [...this.documents.values()].find((d) => this.uriOf(d) === params?.uri);
    if (!doc) return;
    const { MarkerSeverity } = this.monaco;
    const severity = { 1: MarkerSeverity.Error, 2: MarkerSeverity.Warning, 3: MarkerSeverity.Info, 4: MarkerSeverity.Hint };
    const marks = (params.diagnostics ?? []).map((d) => ({
      severity: severity[d.severity] ?? MarkerSeverity.Warning,
      message: String(d.message ?? ''),
      source: d.source ? String(d.source) : undefined,
      code: d.code !== undefined ? String(d.code) : undefined,
      startLineNumber: d.range.start.line + 1,
      startColumn: d.range.start.character + 1,
      endLineNumber: d.range.end.line + 1,
      endColumn: d.range.end.character + 1,
    }));
    this.monaco.editor.setModelMarkers(doc.model, 'pylsp', marks);
  }

  position(doc, position) {
    return { textDocument: { uri: this.uriOf(doc) }, position: { line: position.lineNumber - 1, character: position.column - 1 } };
  }

  range(r) {
    return new this.monaco.Range(r.start.line + 1, r.start.character + 1, r.end.line + 1, r.end.character + 1);
  }

  registerProviders() {
    if (this.providers.length) return;
    const monaco = this.monaco;
    const kinds = monaco.languages.CompletionItemKind;
    const kindMap = {
      1: kinds.Text, 2: kinds.Method, 3: kinds.Function, 4: kinds.Constructor, 5: kinds.Field, 6: kinds.Variable,
      7: kinds.Class, 8: kinds.Interface, 9: kinds.Module, 10: kinds.Property, 11: kinds.Unit, 12: kinds.Value,
      13: kinds.Enum, 14: kinds.Keyword, 15: kinds.Snippet, 16: kinds.Color, 17: kinds.File, 18: kinds.Reference,
      19: kinds.Folder, 20: kinds.EnumMember, 21: kinds.Constant, 22: kinds.Struct, 23: kinds.Event, 24: kinds.Operator,
      25: kinds.TypeParameter,
    };
    const call = async (model, method, params, gaveUp) => {
      const doc = this.docOf(model);
      if (!doc || !this.ready) return null;
      this.sync(doc);
      try {
        return await this.request(method, params(doc));
      } catch (err) {
        if (err?.message === 'timeout') gaveUp?.();
        return null;
      }
    };
    // A completion given up on is no answer: its session ends, so that the widget does not say
    // "no suggestions" and stay open, where Ctrl+Space asks nothing more.
    const endSuggest = (model, token) => {
      if (token?.isCancellationRequested) return; // that session is over already
      const editor = monaco.editor.getEditors().find((e) => e.getModel() === model);
      editor?.getContribution('editor.contrib.suggestController')?.cancelSuggestWidget();
    };
    this.providers.push(
      monaco.languages.registerCompletionItemProvider('python', {
        triggerCharacters: ['.'],
        provideCompletionItems: async (model, position, _context, token) => {
          const result = await call(model, 'textDocument/completion', (doc) => this.position(doc, position), () => endSuggest(model, token));
          const items = Array.isArray(result) ? result : result?.items ?? [];
          const word = model.getWordUntilPosition(position);
          const fallback = new monaco.Range(position.lineNumber, word.startColumn, position.lineNumber, word.endColumn);
          return {
            suggestions: items.map((item) => ({
              label: String(item.label ?? ''),
              kind: kindMap[item.kind] ?? kinds.Text,
              detail: item.detail ? String(item.detail) : undefined,
              documentation: docText(item.documentation),
              insertText: String(item.textEdit?.newText ?? item.insertText ?? item.label ?? ''),
              insertTextRules: item.insertTextFormat === 2 ? monaco.languages.CompletionItemInsertTextRule.InsertAsSnippet : undefined,
              range: item.textEdit?.range ? this.range(item.textEdit.range) : fallback,
              sortText: item.sortText,
              filterText: item.filterText,
            })),
          };
        },
      }),
      monaco.languages.registerHoverProvider('python', {
        provideHover: async (model, position) => {
          const result = await call(model, 'textDocument/hover', (doc) => this.position(doc, position));
          if (!result?.contents) return null;
          const list = Array.isArray(result.contents) ? result.contents : [result.contents];
          const contents = list.map((c) => {
            if (typeof c === 'string') return docText(c);
            if (c.language) return markdown(`\`\`\`${c.language}\n${c.value}\n\`\`\``);
            return docText(c);
          });
          return { contents, range: result.range ? this.range(result.range) : undefined };
        },
      }),
      monaco.languages.registerSignatureHelpProvider('python', {
        signatureHelpTriggerCharacters: ['(', ','],
        provideSignatureHelp: async (model, position) => {
          const result = await call(model, 'textDocument/signatureHelp', (doc) => this.position(doc, position));
          if (!result?.signatures?.length) return null;
          return {
            value: {
              signatures: result.signatures.map((s) => ({
                label: String(s.label ?? ''),
                documentation: docText(s.documentation),
                parameters: (s.parameters ?? []).map((p) => ({ label: p.label, documentation: docText(p.documentation) })),
              })),
              activeSignature: result.activeSignature ?? 0,
              activeParameter: result.activeParameter ?? 0,
            },
            dispose() {},
          };
        },
      }),
      monaco.languages.registerCodeActionProvider('python', {
        provideCodeActions: async (model, range, context) => {
          const result = await call(model, 'textDocument/codeAction', (doc) => ({
            textDocument: { uri: this.uriOf(doc) },
            range: { start: { line: range.startLineNumber - 1, character: range.startColumn - 1 }, end: { line: range.endLineNumber - 1, character: range.endColumn - 1 } },
            context: {
              diagnostics: context.markers.map((m) => ({
                range: { start: { line: m.startLineNumber - 1, character: m.startColumn - 1 }, end: { line: m.endLineNumber - 1, character: m.endColumn - 1 } },
                message: m.message,
                severity: 1,
                source: m.source,
              })),
            },
          }));
          const actions = (result ?? [])
            .filter((a) => a.edit?.changes || a.edit?.documentChanges)
            .map((a) => ({ title: String(a.title ?? ''), kind: a.kind, edit: this.workspaceEdit(model, a.edit) }));
          return { actions, dispose() {} };
        },
      }),
    );
  }

  workspaceEdit(model, edit) {
    const edits = [];
    const changes = edit.changes ?? {};
    for (const list of Object.values(changes)) {
      for (const e of list) edits.push({ resource: model.uri, versionId: undefined, textEdit: { range: this.range(e.range), text: e.newText } });
    }
    for (const dc of edit.documentChanges ?? []) {
      for (const e of dc.edits ?? []) edits.push({ resource: model.uri, versionId: undefined, textEdit: { range: this.range(e.range), text: e.newText } });
    }
    return { edits };
  }
}
