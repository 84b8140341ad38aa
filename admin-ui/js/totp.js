// TOTP of an administrator: enrol (generate a secret, show it as a QR code and in Base32,
// prove it with a code) and disable. The secret lives in this view only until it is verified.
import qrcode from '/admin-ui/vendor/qrcode-generator/qrcode.mjs';
import { call, segment } from '/admin-ui/js/api.js';
import { html, useState, Problem, Done, Field, ConfirmDelete, useAction, useLoad } from '/admin-ui/js/ui.js';
import { RealmPicker } from '/admin-ui/js/realms.js';
import { ADMIN_REALM } from '/admin-ui/js/signin.js';

function qrImage(text) {
  const code = qrcode(0, 'M');
  code.addData(text);
  code.make();
  return code.createDataURL(4, 4);
}

// The parameters of the codes an otpauth URL makes; the URL leaves out those at their defaults.
function codeParameters(url) {
  const named = new URL(url).searchParams;
  return {
    algorithm: named.get('algorithm') || 'SHA1',
    digits: named.get('digits') || '6',
    period: named.get('period') || '30',
  };
}

function CodeParameters({ url }) {
  const { algorithm, digits, period } = codeParameters(url);
  return html`<p id="totp-params">Codes of this enrolment: <strong>${algorithm}, ${digits} digits, a new one every ${period} seconds</strong>. They are the codes of every realm the user signs in to, whatever that realm's TOTP parameters.</p>`;
}

export function Totp({ me }) {
  const [realm, setRealm] = useState(me.isSuper ? ADMIN_REALM : (me.realms[0] || {}).id || '');
  const [username, setUsername] = useState(me.username);
  const [chosen, setChosen] = useState(me.username);
  const [enrolment, setEnrolment] = useState(null);
  const [code, setCode] = useState('');
  const { error, done, busy, run } = useAction();
  const admin = useLoad(() => call('GET', `/admins/${segment(chosen)}`), [chosen, done]);

  const generate = () => run(async () => {
    setEnrolment(await call('POST', `/realms/${segment(realm)}/totp/generate`, { body: { username: chosen } }));
    setCode('');
  });
  const verify = (event) => {
    event.preventDefault();
    run(async () => {
      await call('POST', `/realms/${segment(realm)}/totp/verify`, {
        body: { username: chosen, token: code.trim(), secret: enrolment.secret_base32 },
      });
      setEnrolment(null);
      setCode('');
    }, `TOTP is on for ${chosen}: its next sign-in asks for a code.`);
  };
  const disable = () => run(async () => {
    await call('DELETE', `/realms/${segment(realm)}/totp/${segment(chosen)}`);
    setEnrolment(null);
  }, `TOTP is off for ${chosen}.`);

  return html`<section aria-label="TOTP">
    <p class="lead">TOTP belongs to administrator records that hold a login; a realm’s administrators manage it for the administrators of their realm. A user of a realm gets it through a record named like the user, with no realm and the user’s name as its user name.</p>
    <form class="inline-editor" onSubmit=${(e) => { e.preventDefault(); setChosen(username.trim()); setEnrolment(null); }} aria-label="Choose the administrator">
      <${Field} label="Administrator" id="totp-username" value=${username} onInput=${setUsername} required />
      <button type="submit">Choose</button>
    </form>
    <${RealmPicker} id="totp-realm" label="Realm whose TOTP parameters the enrolment takes" value=${realm} onChange=${setRealm} />
    <p>TOTP of <strong class="admin-id">${chosen}</strong>: <span id="totp-state">${admin.data ? (admin.data.totp_enabled ? 'on' : 'off') : 'unknown'}</span></p>
    <${Problem} error=${error} />
    <${Done} text=${done} />
    <div class="actions">
      <button type="button" onClick=${generate} disabled=${busy}>Generate a new secret</button>
      <${ConfirmDelete} what=${`TOTP of ${chosen}`} label="Disable" onConfirm=${disable} />
    </div>
    ${enrolment && html`<form class="editor enrol" onSubmit=${verify} aria-labelledby="enrol-title">
      <h2 id="enrol-title">Add this secret to an authenticator app</h2>
      <img class="qr" src=${qrImage(enrolment.otpauth_url)} alt="QR code of the otpauth URL" />
      <p>Or type the secret: <code id="totp-secret" class="secret">${enrolment.secret_base32}</code></p>
      <${CodeParameters} url=${enrolment.otpauth_url} />
      <${Field} label="Code shown by the app" id="totp-code" value=${code} onInput=${setCode} inputmode="numeric" autocomplete="one-time-code" required />
      <div class="actions">
        <button type="submit" disabled=${busy}>Verify and turn TOTP on</button>
        <button type="button" onClick=${() => setEnrolment(null)}>Cancel</button>
      </div>
    </form>`}
  </section>`;
}
