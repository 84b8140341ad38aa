// Administrators: list, create (with a sign-in credential in realm "_"), edit identities and
// managed realms, delete. Super administrators list the administration realm among theirs.
import { call, segment } from '/admin-ui/js/api.js';
import { html, useState, Problem, Done, Field, ConfirmDelete, useAction, useLoad, list } from '/admin-ui/js/ui.js';
import { ADMIN_REALM } from '/admin-ui/js/signin.js';

const kind = (admin) => (admin.realms.includes(ADMIN_REALM) ? 'super administrator' : `realm administrator of ${admin.realms.join(', ') || 'no realm'}`);
const orNull = (text) => (text.trim() === '' ? null : text.trim());

// A super administrator that gives realms their first administrator hands them over: from then
// on their own administrators manage them, and the new record is theirs, no longer readable by
// the super administrator. Whether that happened is the server's answer to reading it back.
async function savedText(me, record) {
  const saved = `Administrator ${record.id} saved.`;
  const realms = record.realms.filter((realm) => realm !== ADMIN_REALM);
  if (!me.isSuper || realms.length === 0) return saved;
  const handedOver = await call('GET', `/admins/${segment(record.id)}`).then(() => false, (error) => error.status === 403);
  if (!handedOver) return saved;
  const [them, their, are] = realms.length === 1 ? [`realm ${realms[0]}`, 'its', 'is'] : [`realms ${realms.join(', ')}`, 'their', 'are'];
  return `${saved} From now on ${them} ${are} managed by ${their} own administrators (${their} settings, credentials, TOTP `
    + `and administrators): the record of ${record.id} is no longer yours to read, and you can still read and delete ${them}.`;
}

function AdminEditor({ me, initial, isNew, onSaved, onCancel }) {
  const [id, setId] = useState(initial.id);
  const [realms, setRealms] = useState(initial.realms.join(', '));
  const [userpass, setUserpass] = useState(initial.userpass ?? '');
  const [jwt, setJwt] = useState(initial.jwt ?? '');
  const [certificate, setCertificate] = useState(initial.client_certificate ?? '');
  const [password, setPassword] = useState('');
  const { error, busy, run } = useAction();

  const submit = (event) => {
    event.preventDefault();
    run(async () => {
      // The record as read, with the edited fields. Answers carry no TOTP seed, and a write
      // without one keeps the stored second factor.
      const record = { ...initial, id, realms: list(realms), userpass: orNull(userpass), jwt: orNull(jwt), client_certificate: orNull(certificate) };
      if (isNew) {
        await call('POST', '/admins', { body: record });
        if (password !== '') {
          await call('POST', `/realms/${segment(ADMIN_REALM)}/userpass`, {
            body: { realm: ADMIN_REALM, username: record.userpass || id, password_input: { plaintext: password }, change_password: true, roles: [] },
          });
        }
      } else {
        await call('PUT', `/admins/${segment(initial.id)}`, { body: record });
      }
      onSaved(await savedText(me, record));
    });
  };

  return html`<form class="editor" onSubmit=${submit} aria-label=${isNew ? 'New administrator' : `Edit administrator ${initial.id}`}>
    <h2>${isNew ? 'New administrator' : html`Administrator <span class="admin-id">${initial.id}</span>`}</h2>
    <div class="columns">
      <fieldset><legend>Administrator</legend>
        ${isNew && html`<${Field} label="Administrator id" id="admin-id" value=${id} onInput=${setId} required />`}
        <${Field} label=${me.isSuper ? 'Managed realms (comma-separated; _ makes a super administrator)' : 'Managed realms (comma-separated, among yours)'} id="admin-realms" value=${realms} onInput=${setRealms} />
      </fieldset>
      <fieldset><legend>Identities</legend>
        <${Field} label="User name in realm _" id="admin-userpass" value=${userpass} onInput=${setUserpass} />
        <${Field} label="Bearer token subject" id="admin-jwt" value=${jwt} onInput=${setJwt} />
        <${Field} label="Client certificate" id="admin-certificate" value=${certificate} onInput=${setCertificate} />
        ${isNew && me.isSuper && html`<${Field} label="Password of a new credential in realm _ (optional)" id="admin-password" type="password"
          value=${password} onInput=${setPassword} autocomplete="new-password"
          hint="Creates the sign-in for the user name above, marked for change." />`}
        ${isNew && !me.isSuper && html`<p class="lead">A password in realm _ for the user name above is set by a super administrator.</p>`}
      </fieldset>
    </div>
    <${Problem} error=${error} />
    <div class="actions">
      <button type="submit" disabled=${busy}>${isNew ? 'Create administrator' : 'Save administrator'}</button>
      <button type="button" onClick=${onCancel}>Cancel</button>
    </div>
  </form>`;
}

const blank = { id: '', realms: [], userpass: null, jwt: null, fido2: null, digital_credentials: null, client_certificate: null, totp_enabled: false };

export function Admins({ me }) {
  // Only a super administrator may list administrators; others open them by id.
  const admins = useLoad(() => (me.isSuper ? call('GET', '/admins') : Promise.resolve(null)));
  const [editing, setEditing] = useState(null);
  const [lookup, setLookup] = useState('');
  const { error, done, run, setDone } = useAction();

  const open = (id) => run(async () => setEditing({ initial: await call('GET', `/admins/${segment(id)}`), isNew: false }));
  const remove = (id) => run(async () => {
    await call('DELETE', `/admins/${segment(id)}`);
    admins.reload();
  }, `Administrator ${id} deleted.`);

  if (editing) {
    return html`<${AdminEditor} me=${me} ...${editing} onCancel=${() => setEditing(null)} onSaved=${(text) => { setEditing(null); setDone(text); admins.reload(); }} />`;
  }
  return html`<section aria-label="Administrators">
    <p class="lead">${me.isSuper ? 'Super administrators manage the realms that have no administrator of their own; realm administrators manage theirs, and the server lists only whom you may manage.' : 'Open an administrator of your realms by its id: listing administrators needs a super administrator.'}</p>
    <${Problem} error=${admins.error} /><${Problem} error=${error} />
    <${Done} text=${done} />
    <div class="actions">
      <button type="button" onClick=${() => setEditing({ initial: { ...blank, realms: me.isSuper ? [] : me.realms.map((r) => r.id) }, isNew: true })}>New administrator</button>
    </div>
    <form class="inline-editor" onSubmit=${(e) => { e.preventDefault(); open(lookup); }} aria-label="Open an administrator">
      <${Field} label="Administrator id" id="admin-lookup" value=${lookup} onInput=${setLookup} required />
      <button type="submit">Open</button>
    </form>
    ${admins.data && html`<table>
      <caption>Administrators</caption>
      <thead><tr><th scope="col">Id</th><th scope="col">Kind</th><th scope="col">User name</th><th scope="col">TOTP</th><th scope="col">Actions</th></tr></thead>
      <tbody>${admins.data.map((admin) => html`<tr>
        <th scope="row" class="admin-id">${admin.id}</th>
        <td><span class=${admin.realms.includes(ADMIN_REALM) ? 'badge super' : 'badge'}>${kind(admin)}</span></td>
        <td>${admin.userpass ?? '—'}</td>
        <td>${admin.totp_enabled ? 'on' : 'off'}</td>
        <td class="row-actions">
          <button type="button" aria-label=${`Edit administrator ${admin.id}`} onClick=${() => open(admin.id)}>Edit</button>
          <${ConfirmDelete} what=${`administrator ${admin.id}`} onConfirm=${() => remove(admin.id)} />
        </td>
      </tr>`)}</tbody>
    </table>`}
  </section>`;
}
