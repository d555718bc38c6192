// Creation jobs of the workspace API, followed in a progress dialog.
import { workspace } from './api.js';
import { progressDialog } from './dom.js';

const POLL_MS = 500;
export const FIRST_TIME_HINT = '首次创建需要下载 Python 和开发依赖，请保持网络连接。';

// Starts the job at path with body and polls it every 500 ms, showing its stage and percent,
// until it is done; resolves with that last status ("error" set when the job failed). A
// refused start or poll rejects. The dialog is gone either way.
export async function followCreation(path, body, title, hint) {
  const job = await workspace(path, { method: 'POST', json: body });
  const progress = progressDialog(title, hint);
  try {
    progress.update(job.stage ?? '', job.percent ?? 0);
    for (;;) {
      await new Promise((r) => setTimeout(r, POLL_MS));
      const status = await workspace(path, { params: { id: job.id } });
      progress.update(status.stage ?? '', status.percent ?? 0);
      if (status.done) return status;
    }
  } finally {
    progress.close();
  }
}
