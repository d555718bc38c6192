// The texts of the dependency button.

function counts(plan, words, joiner) {
  const parts = [];
  const install = Array.isArray(plan?.install) ? plan.install.length : 0;
  const uninstall = Array.isArray(plan?.remove) ? plan.remove.length : 0;
  if (install) parts.push(`${words[0]} ${install} 个`);
  if (uninstall) parts.push(`${words[1]} ${uninstall} 个`);
  return parts.join(joiner);
}

export function dependencyTitle(plan, failed = false) {
  if (failed || !plan) return 'build.qv 依赖配置有误';
  const text = counts(plan, ['待安装', '待卸载'], '，');
  return text ? `同步 build.qv 依赖（${text}）` : '同步 build.qv 依赖（已是最新）';
}

export function dependencyDone(plan) {
  const text = counts(plan, ['安装', '卸载'], '、');
  return text ? `已${text}工程依赖` : 'build.qv 依赖已经是最新';
}
