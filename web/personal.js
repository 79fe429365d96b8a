// Personal users: list, add, edit, delete.
import { api, button, events, fillTable, form, el, report, rowsOf, start } from './common.js';

const COLUMNS = ['ID', 'Name', 'Disable', 'LoginTimes', 'LastLoginIP'];

if (start('Personal users')) {
  const main = document.getElementById('main');
  const table = el('table', { id: 'personal' });
  const add = form([['Name'], ['Password', 'password']], 'Add user', async (values, f) => {
    if (report(await api('addpersonal', values))) { f.reset(); load(); }
  });
  add.id = 'addpersonal';
  const edit = form([['ID', 'number'], ['Name'], ['Password', 'password']], 'Edit user', async (values) => {
    if (report(await api('editpersonal', values))) load();
  });
  main.append(table, el('h2', { text: 'Add' }), add, el('h2', { text: 'Edit' }), edit);
  async function load() {
    fillTable(table, COLUMNS, rowsOf(await api('personalinfoall')), (row) => [
      button('Delete', async () => { report(await api('removepersonal', String(row.ID))); load(); })]);
  }
  load();
  events((e) => { if (/personal/.test(e.requestcommand || '')) load(); });
}
