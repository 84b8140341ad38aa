// User name and password credentials of a realm: list, create, change the password, edit
// roles and the must-change flag, delete.
import { call, segment } from '/admin-ui/js/api.js';
import { html, useState, Problem, Done, Field, Check, TextArea, ConfirmDelete, useAction, useLoad, list, passwordRefusal, formProblem } from '/admin-ui/js/ui.js';
import { RealmPicker } from '/admin-ui/js/realms.js';

const base = (realm) => `/realms/${segment(realm)}/userpass`;

function parseClaims(text) {
  if (text.trim() === '') return {};
  const value = JSON.parse(text);
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error('Extra claims must be a JSON object.');
  return value;
}

function NewCredential({ realm, knownRoles, onCreated }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [roles, setRoles] = useState('');
  const [claims, setClaims] = useState('');
  const [mustChange, setMustChange] = useState(false);
  const { error, done, busy, run } = useAction();
  const submit = (event) => {
    event.preventDefault();
    run(async () => {
      await call('POST', base(realm), {
        body: {
          realm,
          username,
          password_input: { plaintext: password },
          change_password: mustChange,
          roles: list(roles),
          extra_claims: parseClaims(claims),
        },
      });
      setUsername('');
      setPassword('');
      onCreated();
    }, `Credential ${username} created in realm ${realm}.`);
  };
  return html`<form class="editor" onSubmit=${submit} aria-labelledby="new-credential-title">
    <h2 id="new-credential-title">New credential in realm ${realm}</h2>
    <div class="columns">
      <fieldset><legend>Sign-in</legend>
        <${Field} label="User name" id="credential-username" value=${username} onInput=${setUsername} required autocomplete="off" />
        <${Field} label="Password" id="credential-password" type="password" value=${password} onInput=${setPassword} required autocomplete="new-password"
          error=${passwordRefusal(error)} />
        <${Check} label="Must change the password" id="credential-must-change" checked=${mustChange} onChange=${setMustChange} />
      </fieldset>
      <fieldset><legend>Token contents</legend>
        <${Field} label="Roles (comma-separated)" id="credential-roles" value=${roles} onInput=${setRoles}
          hint=${knownRoles ? `Roles of this server: ${knownRoles.join(', ')}` : ''} />
        <${TextArea} label="Extra claims (JSON object)" id="credential-claims" rows=${3} value=${claims} onInput=${setClaims} />
      </fieldset>
    </div>
    <${Problem} error=${formProblem(error)} />
    <${Done} text=${done} />
    <div class="actions"><button type="submit" disabled=${busy}>Create credential</button></div>
  </form>`;
}

function ChangeCredential({ realm, credential, onDone }) {
  const [password, setPassword] = useState('');
  const [roles, setRoles] = useState(credential.roles.join(', '));
  const [mustChange, setMustChange] = useState(credential.change_password);
  const { error, busy, run } = useAction();
  const id = `change-${credential.username}`.replace(/[^A-Za-z0-9_-]/g, '_');
  const submit = (event) => {
    event.preventDefault();
    run(async () => {
      const body = { realm, username: credential.username, change_password: mustChange, roles: list(roles) };
      // A new password replaces the whole credential: its claims go along unchanged.
      if (password !== '') Object.assign(body, { password_input: { plaintext: password }, extra_claims: credential.extra_claims || {} });
      await call('PUT', `${base(realm)}/${segment(credential.username)}`, { body });
      onDone(`Credential ${credential.username} saved.`);
    });
  };
  return html`<form class="inline-editor" onSubmit=${submit} aria-label=${`Change credential ${credential.username}`}>
    <${Field} label="New password (empty: keep)" id=${`${id}-password`} type="password" value=${password} onInput=${setPassword} autocomplete="new-password"
      error=${passwordRefusal(error)} />
    <${Field} label="Roles (comma-separated)" id=${`${id}-roles`} value=${roles} onInput=${setRoles} />
    <${Check} label="Must change the password" id=${`${id}-must-change`} checked=${mustChange} onChange=${setMustChange} />
    <${Problem} error=${formProblem(error)} />
    <div class="actions">
      <button type="submit" disabled=${busy}>Save</button>
      <button type="button" onClick=${() => onDone('')}>Cancel</button>
    </div>
  </form>`;
}

export function Credentials({ me }) {
  const [realm, setRealm] = useState(me.realms.length ? me.realms[0].id : '');
  const credentials = useLoad(() => (realm ? call('GET', base(realm)) : Promise.resolve([])), [realm]);
  const roles = useLoad(() => call('GET', '/public/roles'));
  const [changing, setChanging] = useState(null);
  const { error, done, run, setDone } = useAction();

  const remove = (username) => run(async () => {
    await call('DELETE', `${base(realm)}/${segment(username)}`);
    credentials.reload();
  }, `Credential ${username} deleted.`);

  return html`<section aria-label="Credentials">
    <${RealmPicker} id="credentials-realm" value=${realm} onChange=${setRealm} />
    <${Problem} error=${credentials.error} /><${Problem} error=${error} />
    <${Done} text=${done} />
    ${credentials.data && html`<table>
      <caption>Credentials of realm ${realm}</caption>
      <thead><tr><th scope="col">User name</th><th scope="col">Roles</th><th scope="col">Must change</th><th scope="col">Extra claims</th><th scope="col">Actions</th></tr></thead>
      <tbody>${credentials.data.map((credential) => html`<tr>
        <th scope="row" class="user-name">${credential.username}</th>
        <td class="roles">${credential.roles.join(', ')}</td>
        <td>${credential.change_password ? 'yes' : 'no'}</td>
        <td><code>${JSON.stringify(credential.extra_claims || {})}</code></td>
        <td class="row-actions">
          ${changing === credential.username
            ? html`<${ChangeCredential} realm=${realm} credential=${credential}
                onDone=${(text) => { setChanging(null); setDone(text); credentials.reload(); }} />`
            : html`<button type="button" aria-label=${`Change credential ${credential.username}`} onClick=${() => setChanging(credential.username)}>Change</button>`}
          <${ConfirmDelete} what=${`credential ${credential.username}`} onConfirm=${() => remove(credential.username)} />
        </td>
      </tr>`)}</tbody>
    </table>`}
    ${realm && html`<${NewCredential} realm=${realm} knownRoles=${roles.data} onCreated=${credentials.reload} />`}
  </section>`;
}
