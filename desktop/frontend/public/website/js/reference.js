// "引用": what a file of the project is called from code.

export function referenceLine(relativePath) {
  const parts = String(relativePath).split('/').filter(Boolean);
  if (parts[0] === 'res' && parts.length > 1) return `R(__file__).res('${parts.join('/').slice('res'.length)}')`;
  const file = parts.pop() ?? '';
  if (!file.endsWith('.py')) return '';
  const module = file.slice(0, -3);
  const from = parts.length ? parts.map((p) => `.${p}`).join('') : '.';
  return `from ${from} import ${module}`;
}

// A new file's name: without an extension it becomes a Python file.
export function newFileName(name) {
  return name.includes('.') ? name : `${name}.py`;
}
