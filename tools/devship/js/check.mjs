// Drives the simulated ship with the official Urbit JS client, unchanged but
// for its login: connect() in 3.x throws on every successful login (its status
// check is inverted), so the login is done here the way connect() means to.
//
// usage: node check.mjs URL CODE main|quit|authenticate
// Prints "ok <step>" per passed step, "uid <channel>" and "done"; on failure
// "FAIL <what>" and exit status 1.
import { Urbit } from '@urbit/http-api';

const [url, code, mode = 'main'] = process.argv.slice(2);
const fail = (what) => {
  console.log(`FAIL ${what}`);
  process.exit(1);
};
setTimeout(() => fail('timed out'), 20000).unref();

const waitFor = async (pred, what, ms = 5000) => {
  const until = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > until) fail(`waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
};

// The login connect() means to do (see above), for Urbit.authenticate below.
async function standInLogin(airlock) {
  const response = await fetch(`${airlock.url}/~/login`, { method: 'post', body: `password=${airlock.code}` });
  if (response.status < 200 || response.status >= 300) fail(`login status ${response.status}`);
  airlock.cookie = response.headers.get('set-cookie');
  airlock.ship ??= /urbauth-~([\w-]+)/.exec(airlock.cookie)[1];
}

if (mode === 'authenticate') {
  // Urbit.authenticate as it is: login, a hood helm-hi poke that opens the
  // channel, then the event source; only connect() is stood in for.
  Urbit.prototype.connect = async function () { await standInLogin(this); };
  const airlock = await Urbit.authenticate({ ship: 'zod', url, code });
  if (!airlock.uid) fail('no channel');
  console.log(`uid ${airlock.uid}`);
  console.log('ok authenticate');
  const hi = await new Promise((resolve) => {
    airlock.poke({ app: 'hood', mark: 'helm-hi', json: 'again',
                   onSuccess: () => resolve(true), onError: () => resolve(false) });
  });
  if (!hi) fail('helm-hi nacked');
  console.log('done');
  process.exit(0);
}

const api = new Urbit(url, code);
const login = await fetch(`${url}/~/login`, { method: 'post', body: `password=${code}` });
if (login.status < 200 || login.status >= 300) fail(`login status ${login.status}`);
// What connect() would have kept: the whole set-cookie value, sent back as is.
api.cookie = login.headers.get('set-cookie');
api.ship = /urbauth-~([\w-]+)/.exec(api.cookie)[1];
await api.getShipName();
await api.getOurName();
// In Node the client asks /~/name without its cookie, so a real ship names it
// a guest there; only the host name is the ship's.
if (api.ship !== 'zod' || !/^[a-z-]+$/.test(api.our ?? '')) fail(`names ${api.ship} ${api.our}`);
console.log('ok login');

const notebooks = await api.scry({ app: 'notes', path: '/v0/notebooks' });
if (!Array.isArray(notebooks) || notebooks.length !== 3) fail(`scry ${JSON.stringify(notebooks)}`);
const notes = await api.scry({ app: 'notes', path: '/v0/notes/~zod/work' });
const welcome = notes.find((n) => n.title === 'Welcome');
console.log('ok scry');

const facts = [];
let quits = 0;
await api.subscribe({
  app: 'notes',
  path: '/v0/notes/~zod/work/stream',
  event: (data, mark, id) => facts.push({ data, mark, id }),
  err: (e) => fail(`subscription refused: ${e}`),
  quit: () => { quits += 1; },
});
console.log(`uid ${api.uid}`);
await waitFor(() => facts.length === 1, 'the snapshot');
if (facts[0].data.response !== 'snapshot' || facts[0].data.flagName !== 'work') fail('snapshot shape');
console.log('ok subscribe');

const rename = (title) => ({
  _flag: '~zod/work',
  'rename-note': { noteId: welcome.id, notebookId: welcome.notebookId, title },
});
const poke = (json) =>
  new Promise((resolve) => {
    api.poke({ app: 'notes', mark: 'notes-action', json,
               onSuccess: () => resolve({ ok: true }), onError: (err) => resolve({ ok: false, err }) });
  });

if (mode === 'quit') {
  // The ship runs with a tiny clog threshold: unacked facts end the subscription.
  for (let i = 0; i < 4; i++) await poke(rename(`clog ${i}`));
  await waitFor(() => quits === 1, 'the quit');
  console.log('ok quit');
  console.log('done');
  process.exit(0);
}

const answer = await poke(rename('From JS'));
if (!answer.ok) fail(`poke nacked: ${answer.err}`);
await waitFor(() => facts.length === 2, 'the rename fact');
const update = facts[1].data;
if (update.response !== 'update' || update.update.type !== 'note-renamed' || update.update.title !== 'From JS')
  fail(`fact ${JSON.stringify(update)}`);
console.log('ok poke');

const refused = await poke({ _flag: '~zod/work', 'delete-note': { noteId: 987654, notebookId: welcome.notebookId } });
if (refused.ok || !String(refused.err).includes('unknown note 987654')) fail(`nack ${JSON.stringify(refused)}`);
console.log('ok nack');

// Enough traffic for the client's own acks (after event 20 and 41).
for (let i = 0; i < 25; i++) {
  const r = await poke(rename(`n${i}`));
  if (!r.ok) fail(`poke ${i}`);
}
await waitFor(() => facts.length === 27, 'all facts');
if (quits !== 0) fail('unexpected quit');
console.log('ok acks');
console.log('done');
process.exit(0);
