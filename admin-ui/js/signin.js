// Signing in to the administration realm "_" (with the TOTP step when the server asks for it),
// and the offer to replace a password that is marked for change.
import { call, basicAuthorization, segment } from '/admin-ui/js/api.js';
import { html, useState, Problem, Done, Field, useAction } from '/admin-ui/js/ui.js';

export const ADMIN_REALM = '_';

export function SignIn({ ended, onSignedIn }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [needsCode, setNeedsCode] = useState(false);
  const { error, busy, run } = useAction();

  const submit = (event) => {
    event.preventDefault();
    run(async () => {
      const body = needsCode ? { totp_code: code.trim() } : {};
      const answer = await call('POST', `/login?realm=${segment(ADMIN_REALM)}`, {
        body,
        headers: { Authorization: basicAuthorization(username, password) },
        signingIn: true,
      });
      if (answer && answer.next_step === 'TotpRequired') {
        setNeedsCode(true);
        return;
      }
      setPassword('');
      setCode('');
      onSignedIn(answer && answer.session_id);
    });
  };

  return html`<main class="sign-in">
    <form onSubmit=${submit} aria-labelledby="sign-in-title">
      <h1 id="sign-in-title">Sign in to the administration realm</h1>
      ${ended && html`<p class="notice" role="status">Signed out: <span class="server-text">${ended.message}</span></p>`}
      <${Field} label="User name" id="signin-username" value=${username} onInput=${setUsername}
        autocomplete="username" required autofocus disabled=${needsCode} />
      <${Field} label="Password" id="signin-password" type="password" value=${password} onInput=${setPassword}
        autocomplete="current-password" required disabled=${needsCode} />
      ${needsCode && html`<${Field} label="TOTP code" id="signin-totp" value=${code} onInput=${setCode}
        inputmode="numeric" autocomplete="one-time-code" required autofocus
        hint="Your authenticator app shows a new code every 30 seconds." />`}
      <${Problem} error=${error} />
      <div class="actions">
        <button type="submit" disabled=${busy}>${needsCode ? 'Verify code' : 'Sign in'}</button>
        ${needsCode && html`<button type="button" onClick=${() => { setNeedsCode(false); setCode(''); }}>Start again</button>`}
      </div>
    </form>
  </main>`;
}

// Shown while the signed-in administrator's own credential is marked for a password change.
export function PasswordChangeOffer({ me, credential, onChanged }) {
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [dismissed, setDismissed] = useState(false);
  const { error, done, busy, run, setError } = useAction();
  if (dismissed) return null;

  const submit = (event) => {
    event.preventDefault();
    if (password !== repeat) {
      setError({ message: 'The two passwords differ.' });
      return;
    }
    run(async () => {
      await call('PUT', `/realms/${segment(ADMIN_REALM)}/userpass/${segment(me.username)}`, {
        body: {
          realm: ADMIN_REALM,
          username: me.username,
          password_input: { plaintext: password },
          change_password: false,
          roles: credential.roles,
          extra_claims: credential.extra_claims,
        },
      });
      setPassword('');
      setRepeat('');
      onChanged();
    }, 'Password changed.');
  };

  return html`<section class="offer" aria-labelledby="offer-title">
    <h2 id="offer-title">Choose your own password</h2>
    <p>Your password is marked for change (the first password of a new server is one of these).</p>
    <form onSubmit=${submit}>
      <${Field} label="New password" id="own-new-password" type="password" value=${password} onInput=${setPassword} autocomplete="new-password" required />
      <${Field} label="New password again" id="own-new-password-repeat" type="password" value=${repeat} onInput=${setRepeat} autocomplete="new-password" required />
      <${Problem} error=${error} />
      <${Done} text=${done} />
      <div class="actions">
        <button type="submit" disabled=${busy}>Change password</button>
        <button type="button" onClick=${() => setDismissed(true)}>Later</button>
      </div>
    </form>
  </section>`;
}
