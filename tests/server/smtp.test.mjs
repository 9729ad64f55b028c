// Mail through an SMTP server: a small local SMTP listener receives the recovery mail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startServer, newClient, signUp, readMails, waitFor } from '../lib/server.mjs';

// Accepts every mail and keeps the envelope and the message text.
function fakeSmtp() {
  const mails = [];
  const server = net.createServer((sock) => {
    let buffer = '';
    let inData = false;
    let mail = { rcpt: [], data: '' };
    const reply = (line) => sock.write(`${line}\r\n`);
    reply('220 fake.smtp ESMTP');
    sock.on('data', (chunk) => {
      buffer += chunk.toString('utf8');
      let i;
      while ((i = buffer.indexOf('\r\n')) >= 0) {
        const line = buffer.slice(0, i);
        buffer = buffer.slice(i + 2);
        if (inData) {
          if (line === '.') {
            inData = false;
            mails.push(mail);
            mail = { rcpt: [], data: '' };
            reply('250 OK queued');
          } else {
            mail.data += `${line.startsWith('..') ? line.slice(1) : line}\n`;
          }
          continue;
        }
        const verb = line.slice(0, 4).toUpperCase();
        if (verb === 'EHLO' || verb === 'HELO') reply('250 fake.smtp');
        else if (verb === 'MAIL') { mail.from = line.slice(10); reply('250 OK'); }
        else if (verb === 'RCPT') { mail.rcpt.push(line.slice(8)); reply('250 OK'); }
        else if (verb === 'DATA') { inData = true; reply('354 go ahead'); }
        else if (verb === 'QUIT') { reply('221 bye'); sock.end(); }
        else reply('250 OK');
      }
    });
    sock.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, mails, port: server.address().port })));
}

test('with --smtp-url the recovery mail goes to the SMTP server, not to the mail folder', async (t) => {
  const smtp = await fakeSmtp();
  t.after(() => smtp.server.close());
  const server = await startServer({
    extraArgs: ['--smtp-url', `smtp://127.0.0.1:${smtp.port}`, '--mail-from', 'Korvana Csapat <team@korvana.test>'],
  });
  t.after(() => server.stop());
  const client = newClient(server);
  const email = `smtp-${process.pid}@example.com`;
  await signUp(client, email, 'secret-1');
  const { error } = await client.auth.resetPasswordForEmail(email, { redirectTo: `${server.url}/login.html` });
  assert.equal(error, null);
  await waitFor(() => smtp.mails.length > 0, { what: 'the SMTP delivery' });
  const [mail] = smtp.mails;
  assert.equal(mail.from, '<team@korvana.test>');
  assert.deepEqual(mail.rcpt, [`<${email}>`]);
  assert.match(mail.data, new RegExp(`^To: <${email}>$`, 'm'));
  assert.match(mail.data, /^Subject: =\?UTF-8\?B\?/m);
  assert.match(mail.data, new RegExp(`${server.url}/auth/v1/verify\\?token=[^\\s]+&type=recovery`));
  assert.deepEqual(readMails(server), []);
});
