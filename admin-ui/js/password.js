// A person's own password change (POST /login/password): the current password proves who asks,
// as a TOTP code does where the account has one, and the new password is typed twice. It serves
// whoever is signed in and the sign-in of a password marked for change.
import { ApiError, call, basicAuthorization, segment } from '/admin-ui/js/api.js';
import { html, useState, Problem, Done, Field, useAction, passwordRefusal, formProblem } from '/admin-ui/js/ui.js';

const WRONG_TOTP_CODE = 'Invalid TOTP code';
export const PASSWORD_CHANGED = 'Password changed. Your other sessions have ended; this one stays signed in.';

// The other sessions of the account end; the caller's own session, sent as its cookie, stays.
async function changeOwnPassword(realm, username, current, next, code) {
  const body = { new_password: { plaintext: next } };
  if (code.trim() !== '') body.totp_code = code.trim();
  await call('POST', `/login/password?realm=${segment(realm)}`, {
    body,
    headers: { Authorization: basicAuthorization(username, current) },
    // A refused current password is a 401 that ends no console session.
    signingIn: true,
  });
}

// What a refusal means for the form: the server's text, and why, where it says little.
export function RefusalHelp({ error }) {
  if (!error || error.status !== 401) return null;
  const help = error.message === WRONG_TOTP_CODE
    ? 'The TOTP code is wrong or was used already: type the one your authenticator app shows now.'
    : 'The current password is not the right one.';
  return html`<p class="lead" role="status">${help}</p>`;
}

// The new password typed twice and the TOTP code, for a form of its own. `totp` tells whether
// the account signed in with a code: true asks for one, false for none until the server wants
// one, and undefined (not known) offers the field. `send` changes the password (the two new ones
// must agree before anything is sent), answers the new one, and throws the refusal.
export function useNewPassword(totp) {
  const [next, setNext] = useState('');
  const [repeat, setRepeat] = useState('');
  const [code, setCode] = useState('');
  const [askCode, setAskCode] = useState(totp);

  const send = async (realm, username, current) => {
    if (next !== repeat) throw new ApiError(0, 'The two new passwords differ.');
    try {
      await changeOwnPassword(realm, username, current, next, code);
    } catch (failure) {
      if (failure.message === WRONG_TOTP_CODE) setAskCode(true);
      throw failure;
    } finally {
      setCode('');
    }
    setNext('');
    setRepeat('');
    return next;
  };
  const clear = () => {
    setNext('');
    setRepeat('');
    setCode('');
  };

  // `error`: the form's last refusal, shown at the new password when it is about that.
  const fields = (prefix, error) => html`
    <${Field} label="New password" id=${`${prefix}-new-password`} type="password" value=${next} onInput=${setNext}
      autocomplete="new-password" required error=${passwordRefusal(error)} />
    <${Field} label="New password again" id=${`${prefix}-new-password-repeat`} type="password" value=${repeat}
      onInput=${setRepeat} autocomplete="new-password" required />
    ${askCode !== false && html`<${Field} label=${askCode ? 'TOTP code' : 'TOTP code (only if TOTP is on for you)'}
      id=${`${prefix}-change-totp`} value=${code} onInput=${setCode} inputmode="numeric" autocomplete="one-time-code"
      required=${!!askCode} hint="Type the code your authenticator app shows now." />`}`;
  return { send, clear, fields };
}

// The signed-in administrator's own password, from the menu of its name (and the offer to
// replace a password marked for change). `me.totp` as for useNewPassword.
export function OwnPasswordChange({ me, title, explanation, onChanged, onClose, closeLabel = 'Close' }) {
  const [current, setCurrent] = useState('');
  const password = useNewPassword(me.totp);
  const { error, done, busy, run } = useAction();

  const submit = (event) => {
    event.preventDefault();
    run(async () => {
      await password.send(me.realm, me.username, current);
      setCurrent('');
      if (onChanged) onChanged();
    }, PASSWORD_CHANGED);
  };

  return html`<section class="offer" aria-labelledby="own-password-title">
    <h2 id="own-password-title">${title}</h2>
    ${explanation && html`<p>${explanation}</p>`}
    <form onSubmit=${submit}>
      <${Field} label="Current password" id="own-current-password" type="password" value=${current}
        onInput=${setCurrent} autocomplete="current-password" required autofocus />
      ${password.fields('own', error)}
      <${Problem} error=${formProblem(error)} />
      <${RefusalHelp} error=${error} />
      <${Done} text=${done} />
      <div class="actions">
        <button type="submit" disabled=${busy}>Change password</button>
        <button type="button" onClick=${onClose}>${closeLabel}</button>
      </div>
    </form>
  </section>`;
}
