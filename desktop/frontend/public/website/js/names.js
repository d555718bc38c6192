// The checks of a new project's name and of dropped package files.

export function projectNameProblem(name) {
  if (name === '') return { title: '工程名称不能为空。' };
  if (name.toLowerCase() === 'korvalune' || !/^[A-Za-z0-9_\-\p{Script=Han}]+$/u.test(name)) {
    return {
      title: '工程名称不符合规范。',
      detail: "名称不能为 'korvalune'，且只能包含中文、英文、数字、中划线和下划线。",
    };
  }
  return null;
}

export const DROP_REFUSED = '只能上传 .qv 或 .qvplug 格式的项目包';

export function droppablePackage(fileName) {
  return /\.(qv|qvplug)$/i.test(fileName);
}

// The upload fields that import a package as a project named `project`.
export function importFields(fileName, project) {
  return { path: `sdcard/korvalune/model/${fileName}`, zip: `sdcard/korvalune/model/${project}` };
}

export function withoutLastExtension(fileName) {
  const dot = fileName.lastIndexOf('.');
  return dot > 0 ? fileName.slice(0, dot) : fileName;
}

export function upToFirstDot(fileName) {
  const dot = fileName.indexOf('.');
  return dot >= 0 ? fileName.slice(0, dot) : fileName;
}

export function clampPercent(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, Math.round(n)));
}
