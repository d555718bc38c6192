// The build file's schema for the JSON mode: what the service reads from build.qv, with the
// `python` section the project template writes, and a default snippet.
export const BUILD_SCHEMA_URI = 'quorvix://schema/build.qv.json';

const texts = { type: 'array', items: { type: 'string' } };

export const BUILD_SCHEMA = {
  type: 'object',
  required: ['name', 'version', 'entry', 'parameters', 'pip'],
  properties: {
    name: { type: 'string', description: '应用名称' },
    version: { type: 'string', description: '版本号' },
    entry: { type: 'string', description: '入口文件' },
    parameters: { ...texts, description: '启动参数' },
    python: {
      type: 'object',
      description: 'Python 版本与要求',
      properties: { version: { type: 'string' }, requires: { type: 'string' } },
    },
    pip: {
      type: 'object',
      required: ['options', 'install'],
      properties: { options: { ...texts, description: 'pip 选项' }, install: { ...texts, description: '依赖包' } },
    },
  },
  defaultSnippets: [
    {
      label: 'build.qv',
      body: { name: '$1', version: '1.0.0', entry: 'main.py', parameters: [], pip: { options: [], install: [] } },
    },
  ],
};

export function configureBuildSchema(monaco) {
  monaco.languages.json.jsonDefaults.setDiagnosticsOptions({
    validate: true,
    allowComments: false,
    trailingCommas: 'error',
    schemaValidation: 'error',
    schemas: [{ uri: BUILD_SCHEMA_URI, fileMatch: ['*build.qv'], schema: BUILD_SCHEMA }],
  });
}
