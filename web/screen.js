// A client's screen through the server's VNC relay: straight to the
// computer's VNC server, or, after asking the computer to connect back,
// through the server's reverse listener.
import { api, button, el, say, start } from './common.js';

if (start('Screen')) {
  const main = document.getElementById('main');
  const params = new URLSearchParams(location.search);
  const ip = params.get('ip') || '';
  const id = params.get('id') || '';
  const screen = el('div', { id: 'screen' });
  main.append(el('div', {}, el('span', { text: 'Computer ' + ip + ' ' }),
    button('Connect', () => connect(ip)),
    button('Ask to connect back', async () => {
      const reply = await api('vnccomputer', id);
      say(reply.status === 0 ? 'Waiting for the computer to connect back' : 'The computer did not answer',
        reply.status === 0);
      if (reply.status === 0) connect(ip);
    })), screen);

  async function connect(address) {
    if (!/^\d{1,3}(\.\d{1,3}){3}(:\d{1,5})?$/.test(address)) {
      say('No address', false);
      return;
    }
    const { default: RFB } = await import('./novnc/core/rfb.js');
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/websockify/' + address;
    const rfb = new RFB(screen, url);
    rfb.scaleViewport = true;
    rfb.addEventListener('connect', () => say('Connected'));
    rfb.addEventListener('disconnect', () => say('Disconnected', false));
  }
  if (ip && params.get('auto') === '1') connect(ip);
}
