// Realms: list, create, edit and delete. The form covers the common parameters; the JSON
// beside it is the whole record, and either may be edited.
import { call, segment } from '/admin-ui/js/api.js';
import { html, useState, useEffect, Problem, Done, Field, Check, TextArea, ConfirmDelete, useAction, useLoad } from '/admin-ui/js/ui.js';
import { ADMIN_REALM } from '/admin-ui/js/signin.js';

const newRealm = () => ({
  id: '',
  auth_params: { jwt_params: null, username_password_params: { allow_expired_passwords: false }, totp_params: null },
  session_max_age_seconds: 86400,
  session_max_stale_age_seconds: 3600,
  certificate_max_age_seconds: 31536000,
});

const number = (text) => (text.trim() === '' ? 0 : Number(text));

// The lifetimes the server accepts.
const lifetimeRange = { required: true, min: 1, max: 315360000, hint: 'From 1 to 315360000 (ten years).' };

export function RealmEditor({ initial, isNew, onSaved, onCancel }) {
  const [record, setRecord] = useState(initial);
  const [json, setJson] = useState(JSON.stringify(initial, null, 2));
  const [jsonProblem, setJsonProblem] = useState('');
  const { error, busy, run } = useAction();

  const change = (edit) => {
    const next = structuredClone(record);
    next.auth_params = next.auth_params || {};
    edit(next);
    setRecord(next);
    setJson(JSON.stringify(next, null, 2));
    setJsonProblem('');
  };
  const editJson = (text) => {
    setJson(text);
    try {
      const parsed = JSON.parse(text);
      if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error('the record must be a JSON object');
      setRecord(parsed);
      setJsonProblem('');
    } catch (failure) {
      setJsonProblem(`Not applied: ${failure.message}`);
    }
  };
  const submit = (event) => {
    event.preventDefault();
    run(async () => {
      const saved = isNew
        ? await call('POST', '/admins/realms', { body: record })
        : await call('PUT', `/admins/realms/${segment(initial.id)}`, { body: record });
      onSaved(saved);
    });
  };

  const auth = record.auth_params || {};
  const userpass = auth.username_password_params;
  const totp = auth.totp_params;
  const jwt = auth.jwt_params;
  const providers = (jwt && jwt.idp_params) || [];
  const setProvider = (index, key, value) => change((r) => {
    r.auth_params.jwt_params.idp_params[index][key] = key === 'jwt_audience' && value === '' ? null : value;
  });

  return html`<form class="editor" onSubmit=${submit} aria-label=${isNew ? 'New realm' : `Edit realm ${initial.id}`}>
    <h2>${isNew ? 'New realm' : `Realm ${initial.id}`}</h2>
    <div class="columns">
      <fieldset>
        <legend>Realm</legend>
        ${isNew && html`<${Field} label="Realm id" id="realm-id" value=${record.id} onInput=${(v) => change((r) => { r.id = v; })}
          required hint="Letters, digits, _ and -." />`}
        <${Field} label="Session lifetime (seconds)" id="realm-max-age" type="number" value=${record.session_max_age_seconds}
          ...${lifetimeRange} onInput=${(v) => change((r) => { r.session_max_age_seconds = number(v); })} />
        <${Field} label="Idle limit of a session (seconds)" id="realm-max-stale-age" type="number" value=${record.session_max_stale_age_seconds}
          ...${lifetimeRange} onInput=${(v) => change((r) => { r.session_max_stale_age_seconds = number(v); })} />
        <${Field} label="Certificate lifetime (seconds)" id="realm-certificate-age" type="number" value=${record.certificate_max_age_seconds}
          ...${lifetimeRange} onInput=${(v) => change((r) => { r.certificate_max_age_seconds = number(v); })} />
      </fieldset>
      <fieldset>
        <legend>Passwords and TOTP</legend>
        <${Check} label="Users sign in with user name and password" id="realm-userpass" checked=${!!userpass}
          onChange=${(on) => change((r) => { r.auth_params.username_password_params = on ? { allow_expired_passwords: false } : null; })} />
        ${userpass && html`<${Check} label="A password marked for change still signs in" id="realm-allow-expired"
          checked=${userpass.allow_expired_passwords}
          onChange=${(on) => change((r) => { r.auth_params.username_password_params.allow_expired_passwords = on; })} />`}
        <${Check} label="Own TOTP parameters" id="realm-totp" checked=${!!totp}
          onChange=${(on) => change((r) => { r.auth_params.totp_params = on ? { algorithm: 'SHA1', step: 30 } : null; })} />
        ${totp && html`
          <div class="field">
            <label for="realm-totp-algorithm">TOTP hash</label>
            <select id="realm-totp-algorithm" value=${totp.algorithm}
              onChange=${(e) => change((r) => { r.auth_params.totp_params.algorithm = e.target.value; })}>
              ${['SHA1', 'SHA256', 'SHA512'].map((name) => html`<option value=${name}>${name}</option>`)}
            </select>
          </div>
          <${Field} label="TOTP step (seconds)" id="realm-totp-step" type="number" value=${totp.step}
            required min="15" max="300" hint="From 15 to 300; authenticator apps use 30."
            onInput=${(v) => change((r) => { r.auth_params.totp_params.step = number(v); })} />`}
      </fieldset>
      <fieldset>
        <legend>Identity providers (bearer tokens)</legend>
        ${providers.map((provider, index) => html`<div class="provider" role="group" aria-label=${`Identity provider ${index + 1}`}>
          <${Field} label="Issuer" id=${`idp-${index}-issuer`} value=${provider.jwt_issuer_uri} onInput=${(v) => setProvider(index, 'jwt_issuer_uri', v)} />
          <${Field} label="Key set URL" id=${`idp-${index}-jwks`} value=${provider.jwks_uri} onInput=${(v) => setProvider(index, 'jwks_uri', v)} />
          <${Field} label="Audience (optional)" id=${`idp-${index}-audience`} value=${provider.jwt_audience ?? ''} onInput=${(v) => setProvider(index, 'jwt_audience', v)} />
          <button type="button" onClick=${() => change((r) => {
            r.auth_params.jwt_params.idp_params.splice(index, 1);
            if (r.auth_params.jwt_params.idp_params.length === 0) r.auth_params.jwt_params = null;
          })}>Remove provider ${index + 1}</button>
        </div>`)}
        <button type="button" onClick=${() => change((r) => {
          r.auth_params.jwt_params = r.auth_params.jwt_params || { idp_params: [], smallest_refresh_interval_seconds: null };
          r.auth_params.jwt_params.idp_params.push({ jwt_issuer_uri: '', jwks_uri: '', jwt_audience: null });
        })}>Add identity provider</button>
        ${jwt && html`<${Field} label="Shortest time between key set downloads (seconds, optional)" id="realm-refresh" type="number"
          value=${jwt.smallest_refresh_interval_seconds ?? ''}
          onInput=${(v) => change((r) => { r.auth_params.jwt_params.smallest_refresh_interval_seconds = v.trim() === '' ? null : number(v); })} />`}
      </fieldset>
    </div>
    <${TextArea} label="The whole record (JSON)" id="realm-json" rows=${14} value=${json} onInput=${editJson}
      hint=${jsonProblem || 'Edits here apply to the form, and the form’s to this.'} />
    <${Problem} error=${error} />
    <div class="actions">
      <button type="submit" disabled=${busy || !!jsonProblem}>${isNew ? 'Create realm' : 'Save realm'}</button>
      <button type="button" onClick=${onCancel}>Cancel</button>
    </div>
  </form>`;
}

function methods(realm) {
  const auth = realm.auth_params || {};
  const names = [];
  if (auth.username_password_params) names.push('passwords');
  if (auth.jwt_params) names.push(`bearer tokens (${(auth.jwt_params.idp_params || []).length})`);
  if (auth.totp_params) names.push(`TOTP ${auth.totp_params.algorithm}/${auth.totp_params.step}s`);
  return names.join(', ') || 'none';
}

// What the server deletes with a realm: its credentials, its sessions and every administrator's
// right to manage it (the administrator records, and their TOTP, stay). The administration
// realm's credentials are the administrators' password sign-ins, and its rights make the super
// administrators, so the server refuses that one while a super administrator can sign in.
const realmDeletionEnds = (id) => (id === ADMIN_REALM
  ? 'Every administrator\'s password sign-in, every super administrator\'s rights and all sessions of the realm end with it; the server refuses while a super administrator can sign in.'
  : 'Its credentials and all its sessions end with it, and its administrators lose the right to manage it (their own sign-ins stay).');

export function Realms({ me }) {
  const realms = useLoad(() => call('GET', '/admins/realms'));
  const [editing, setEditing] = useState(null);
  const { error, done, run } = useAction();

  const open = (id) => run(async () => setEditing({ initial: await call('GET', `/admins/realms/${segment(id)}`), isNew: false }));
  const remove = (id) => run(async () => {
    await call('DELETE', `/admins/realms/${segment(id)}`);
    realms.reload();
  }, `Realm ${id} deleted.`);

  if (editing) {
    return html`<${RealmEditor} ...${editing} onCancel=${() => setEditing(null)}
      onSaved=${() => { setEditing(null); realms.reload(); }} />`;
  }
  return html`<section aria-label="Realms">
    <p class="lead">${me.isSuper ? 'Every realm of the server.' : 'The realms you administer. Creating a realm needs a super administrator.'}</p>
    <${Problem} error=${realms.error} /><${Problem} error=${error} />
    <${Done} text=${done} />
    ${me.isSuper && html`<div class="actions">
      <button type="button" onClick=${() => setEditing({ initial: newRealm(), isNew: true })}>New realm</button>
    </div>`}
    ${realms.data && html`<table>
      <caption>Realms</caption>
      <thead><tr><th scope="col">Realm</th><th scope="col">Session lifetime / idle limit</th><th scope="col">Sign-in methods</th><th scope="col">Actions</th></tr></thead>
      <tbody>${realms.data.map((realm) => html`<tr>
        <th scope="row">${realm.id}</th>
        <td>${realm.session_max_age_seconds} s / ${realm.session_max_stale_age_seconds} s</td>
        <td>${methods(realm)}</td>
        <td class="row-actions">
          <button type="button" aria-label=${`Edit realm ${realm.id}`} onClick=${() => open(realm.id)}>Edit</button>
          <${ConfirmDelete} what=${`realm ${realm.id}`} ends=${realmDeletionEnds(realm.id)} onConfirm=${() => remove(realm.id)} />
        </td>
      </tr>`)}</tbody>
    </table>`}
  </section>`;
}

// A choice among the realms the signed-in administrator sees, read afresh.
export function RealmPicker({ id, value, onChange, label = 'Realm' }) {
  const realms = useLoad(() => call('GET', '/admins/realms'));
  const ids = (realms.data || []).map((realm) => realm.id);
  useEffect(() => {
    if (realms.data && ids.length && !ids.includes(value)) onChange(ids[0]);
  }, [realms.data, value]);
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <select id=${id} name=${id} value=${value} onChange=${(e) => onChange(e.target.value)}>
      ${ids.map((realm) => html`<option value=${realm}>${realm}</option>`)}
    </select>
    <${Problem} error=${realms.error} />
  </div>`;
}
