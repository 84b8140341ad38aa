// The console's shell: who is signed in, the navigation between the tasks, the own password, and sign-out.
import { call, onSessionEnded, segment } from '/admin-ui/js/api.js';
import { html, render, useState, useEffect, Problem, Done } from '/admin-ui/js/ui.js';
import { SignIn, PasswordChangeOffer, ADMIN_REALM } from '/admin-ui/js/signin.js';
import { OwnPasswordChange, PASSWORD_CHANGED } from '/admin-ui/js/password.js';
import { Realms } from '/admin-ui/js/realms.js';
import { Credentials } from '/admin-ui/js/credentials.js';
import { Admins } from '/admin-ui/js/admins.js';
import { Totp } from '/admin-ui/js/totp.js';
import { Sessions } from '/admin-ui/js/sessions.js';
import { MachineLogins } from '/admin-ui/js/machine.js';
import { KeysAndVersion } from '/admin-ui/js/keys.js';

const tasks = [
  { path: 'realms', title: 'Realms', view: Realms },
  { path: 'credentials', title: 'Credentials', view: Credentials },
  { path: 'admins', title: 'Administrators', view: Admins },
  { path: 'totp', title: 'TOTP', view: Totp },
  { path: 'sessions', title: 'Sessions', view: Sessions },
  { path: 'machine', title: 'Machine logins', view: MachineLogins },
  { path: 'keys', title: 'Keys and version', view: KeysAndVersion },
];

function currentTask() {
  const path = location.hash.replace(/^#\/?/, '');
  return tasks.find((task) => task.path === path) || tasks[0];
}

// Who the session belongs to, as the server sees it: its claims, and the realms it
// administers (a super administrator's list holds the administration realm). `totp`: whether
// the sign-in took a TOTP code, unknown for a session signed in before the page loaded.
async function loadSignedIn(sessionId, totp) {
  const claims = await call('GET', '/whoami');
  const realms = await call('GET', '/admins/realms');
  const isSuper = realms.some((realm) => realm.id === ADMIN_REALM);
  const me = { claims, username: claims.sub, realm: ADMIN_REALM, realms, isSuper, sessionId, totp };
  if (isSuper) {
    me.credential = await call('GET', `/realms/${segment(ADMIN_REALM)}/userpass/${segment(me.username)}`).catch(() => null);
  }
  return me;
}

function App() {
  const [me, setMe] = useState(undefined);
  const [ended, setEnded] = useState(null);
  const [problem, setProblem] = useState(null);
  const [task, setTask] = useState(currentTask);
  const [changingPassword, setChangingPassword] = useState(false);
  const [offerDone, setOfferDone] = useState('');

  useEffect(() => {
    onSessionEnded((error) => {
      setMe(null);
      setEnded(error);
    });
    const follow = () => setTask(currentTask());
    addEventListener('hashchange', follow);
    loadSignedIn(null).then(setMe, () => { setMe(null); setEnded(null); });
    return () => removeEventListener('hashchange', follow);
  }, []);

  useEffect(() => {
    document.title = me ? `${task.title} · sentrel console` : 'Sign in · sentrel console';
  }, [me, task]);

  const signedIn = (sessionId, totp) => {
    setProblem(null);
    setChangingPassword(false);
    loadSignedIn(sessionId, totp).then((loaded) => { setEnded(null); setMe(loaded); }, (error) => {
      // Signed in, but no administrator (or the store failed): the new session is of no use here.
      call('POST', `/logout?realm=${segment(ADMIN_REALM)}`, { signingIn: true }).catch(() => {});
      setProblem(error);
    });
  };

  const signOut = async () => {
    try {
      await call('POST', `/logout?realm=${segment(ADMIN_REALM)}`, { signingIn: true });
    } catch (error) {
      if (error.status !== 401) {
        setProblem(error);
        return;
      }
    }
    setProblem(null);
    setEnded(null);
    setMe(null);
  };

  // A super administrator reads its own credential: once changed, it is no longer marked.
  const passwordChanged = () => {
    if (me.credential) setMe({ ...me, credential: { ...me.credential, change_password: false } });
  };
  // The offer closes once its password is changed, so the shell says that it was.
  const offerAccepted = () => {
    passwordChanged();
    setOfferDone(PASSWORD_CHANGED);
  };

  if (me === undefined) return html`<p class="loading">Loading the console…</p>`;
  if (me === null) {
    return html`<${SignIn} ended=${ended} onSignedIn=${signedIn} />${problem && html`<div class="sign-in"><${Problem} error=${problem} /></div>`}`;
  }

  const View = task.view;
  return html`<div class="shell">
    <header class="top">
      <a class="brand" href="/admin-ui#/realms">sentrel console</a>
      <p class="who" aria-label="Signed in as">
        <span class="who-name">${me.username}</span>
        <span class=${me.isSuper ? 'badge super' : 'badge'}>${me.isSuper ? 'super administrator' : `realm administrator of ${me.realms.map((r) => r.id).join(', ') || 'no realm'}`}</span>
      </p>
      <button type="button" aria-expanded=${changingPassword ? 'true' : 'false'}
        onClick=${() => setChangingPassword(!changingPassword)}>Change password</button>
      <button type="button" onClick=${signOut}>Sign out</button>
    </header>
    <nav aria-label="Tasks">
      <ul>
        ${tasks.map((item) => html`<li><a href=${`/admin-ui#/${item.path}`} aria-current=${item === task ? 'page' : undefined}>${item.title}</a></li>`)}
        <li><a href="/admin-ui/api.html">API reference</a></li>
      </ul>
    </nav>
    <main id="main" tabindex="-1">
      <${Problem} error=${problem} />
      <${Done} text=${offerDone} />
      ${changingPassword
        ? html`<${OwnPasswordChange} me=${me} title="Change your password" onChanged=${passwordChanged}
            onClose=${() => setChangingPassword(false)} />`
        : me.credential && me.credential.change_password &&
          html`<${PasswordChangeOffer} me=${me} onChanged=${offerAccepted} />`}
      <h1>${task.title}</h1>
      <${View} me=${me} key=${task.path} />
    </main>
  </div>`;
}

render(html`<${App} />`, document.getElementById('app'));
