// Signing in to the administration realm "_" (with the TOTP step when the server asks for it,
// and a new password first when the server refuses one marked for change), and the offer to
// replace a password that is marked for change.
import { call, basicAuthorization, segment } from '/admin-ui/js/api.js';
import { html, useState, Problem, Field, useAction, formProblem } from '/admin-ui/js/ui.js';
import { OwnPasswordChange, RefusalHelp, useNewPassword } from '/admin-ui/js/password.js';

export const ADMIN_REALM = '_';

function expiredPassword(error) {
  return error.status === 403 && error.message === 'Password expired';
}

// `onSignedIn(sessionId, totp)`: `totp` tells whether the sign-in took a TOTP code.
export function SignIn({ ended, onSignedIn }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [needsCode, setNeedsCode] = useState(false);
  // While a password marked for change is being replaced, and once it is.
  const [expired, setExpired] = useState(false);
  const [changed, setChanged] = useState(false);
  const newPassword = useNewPassword(undefined);
  const { error, busy, run } = useAction();

  const startAgain = () => {
    setNeedsCode(false);
    setExpired(false);
    setChanged(false);
    setCode('');
    newPassword.clear();
  };

  const signIn = async (secret, totpCode) => {
    const body = totpCode === undefined ? {} : { totp_code: totpCode.trim() };
    const answer = await call('POST', `/login?realm=${segment(ADMIN_REALM)}`, {
      body,
      headers: { Authorization: basicAuthorization(username, secret) },
      signingIn: true,
    });
    if (answer && answer.next_step === 'TotpRequired') {
      setNeedsCode(true);
      return;
    }
    setPassword('');
    setCode('');
    onSignedIn(answer && answer.session_id, totpCode !== undefined);
  };

  const submit = (event) => {
    event.preventDefault();
    if (expired) {
      run(async () => {
        const next = await newPassword.send(ADMIN_REALM, username, password);
        setPassword(next);
        setExpired(false);
        setChanged(true);
        await signIn(next, undefined);
      });
      return;
    }
    run(async () => {
      try {
        await signIn(password, needsCode ? code : undefined);
      } catch (failure) {
        if (!expiredPassword(failure)) throw failure;
        setExpired(true);
      }
    });
  };

  const title = expired ? 'Choose a new password' : 'Sign in to the administration realm';
  return html`<main class="sign-in">
    <form onSubmit=${submit} aria-labelledby="sign-in-title">
      <h1 id="sign-in-title">${title}</h1>
      ${ended && html`<p class="notice" role="status">Signed out: <span class="server-text">${ended.message}</span></p>`}
      <${Field} label="User name" id="signin-username" value=${username} onInput=${setUsername}
        autocomplete="username" required autofocus disabled=${needsCode || expired} />
      ${!changed && html`<${Field} label=${expired ? 'Current password' : 'Password'} id="signin-password" type="password"
        value=${password} onInput=${setPassword} autocomplete="current-password" required disabled=${needsCode || expired} />`}
      ${expired && html`<p class="notice" role="status">Your password is marked for change: choose a new one to sign in.</p>
        ${newPassword.fields('signin', error)}`}
      ${changed && html`<p class="done" role="status">Password changed: sign in with it${needsCode ? ' and a new code' : ''}.</p>`}
      ${needsCode && html`<${Field} label="TOTP code" id="signin-totp" value=${code} onInput=${setCode}
        inputmode="numeric" autocomplete="one-time-code" required autofocus
        hint=${changed ? 'The code of the change is used: wait for the next one your app shows.'
          : 'Type the code your authenticator app shows now.'} />`}
      <${Problem} error=${expired ? formProblem(error) : error} />
      ${expired && html`<${RefusalHelp} error=${error} />`}
      <div class="actions">
        <button type="submit" disabled=${busy}>${expired ? 'Change password and sign in' : needsCode ? 'Verify code' : 'Sign in'}</button>
        ${(needsCode || expired) && html`<button type="button" onClick=${startAgain}>Start again</button>`}
      </div>
    </form>
  </main>`;
}

// Shown while the signed-in administrator's own credential is marked for a password change.
export function PasswordChangeOffer({ me, onChanged }) {
  const [dismissed, setDismissed] = useState(false);
  if (dismissed) return null;
  return html`<${OwnPasswordChange} me=${me} title="Choose your own password"
    explanation="Your password is marked for change (the first password of a new server is one of these)."
    onChanged=${onChanged} onClose=${() => setDismissed(true)} closeLabel="Later" />`;
}
