// Disks: restore points under their base, add, edit, delete, start, stop,
// and the save and compression jobs with their live progress.
import { api, button, el, events, fillTable, form, report, rowsOf, start } from './common.js';

const COLUMNS = ['ID', 'Name', 'DiskPath', 'Capacity', 'IsSystemDisk'];

if (start('Disks')) {
  const main = document.getElementById('main');
  const table = el('table', { id: 'disks' });
  const bar = el('span', {});
  const progress = el('div', { id: 'progress' }, el('span', { class: 'bar' }, bar), el('span', { id: 'percent', text: '' }));
  let job = null;

  function showProgress(percent) {
    bar.style.width = percent + '%';
    document.getElementById('percent').textContent = ' ' + percent + '%';
  }

  const runJob = (kind, row) => button(kind === 'compress' ? 'Compress' : 'Save', async () => {
    job = { kind, request: { SystemDiskID: row.ID } };
    showProgress(0);
    report(await api(kind === 'compress' ? 'compress' : 'savewriteback', job.request));
  });

  const add = form([['Name'], ['DiskPath'], ['Type', 'number'], ['IsSystemDisk', 'number']], 'Add disk',
    async (values, f) => { if (report(await api('adddisk', values))) { f.reset(); load(); } });
  add.id = 'adddisk';
  const restore = form([['_parentId', 'number'], ['Name'], ['DiskPath']], 'Add restore point',
    async (values) => { if (report(await api('addrestore', values))) load(); });
  const edit = form([['ID', 'number'], ['Name']], 'Edit disk',
    async (values) => { if (report(await api('editdisk', values))) load(); });
  main.append(table, progress, button('Cancel job', async () => {
    if (job) report(await api(job.kind === 'compress' ? 'cancelcompress' : 'cancelwriteback', job.request));
  }), el('h2', { text: 'Add' }), add, el('h2', { text: 'Restore point' }), restore, el('h2', { text: 'Edit' }), edit);

  async function load() {
    // Restore points follow their base, indented by their depth.
    const rows = rowsOf(await api('diskinfoall'));
    rows.sort((a, b) => String(a.TreePath).localeCompare(String(b.TreePath), undefined, { numeric: true }));
    for (const r of rows) r.Name = '\u2003'.repeat(String(r.TreePath || '').split('.').length - 1) + r.Name;
    fillTable(table, COLUMNS, rows, (row) => [
      button('Start', async () => report(await api('startdisk', String(row.ID)))),
      button('Stop', async () => report(await api('stopdisk', String(row.ID)))),
      runJob('save', row), runJob('compress', row),
      button('Delete', async () => { report(await api('removedisk', String(row.ID))); load(); })]);
  }
  load();
  events((e) => {
    if (e.command === 'querywritebackresponse' || e.command === 'querycompressresponse') {
      showProgress(e.rows && e.rows.Percent !== undefined ? e.rows.Percent : e.total);
      if (e.rows && e.rows.Final) load();
    } else if (/disk|restore/.test(e.requestcommand || '')) load();
  });
}
