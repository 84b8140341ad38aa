// Sessions: every administrator's own (revoke one, log out the others), and for a super
// administrator any user's, each with its user, realm, sign-in and deadlines. Only the client
// listing is read here, which moves no session's idle deadline: browsing never extends a session. A revoke button and its question belong to
// the one list they were shown with: every new answer draws the table afresh, so no question
// left open can move to another user's session.
import { call } from '/admin-ui/js/api.js';
import { html, useState, useRef, Problem, Done, Field, ConfirmDelete, useAction, useLoad } from '/admin-ui/js/ui.js';
import { RealmPicker } from '/admin-ui/js/realms.js';
import { ADMIN_REALM } from '/admin-ui/js/signin.js';

const schemes = [['up', 'user name and password'], ['jwt', 'bearer token'], ['cc', 'client certificate'], ['f2', 'FIDO2'], ['dc', 'digital credentials']];

const listSessions = (realm, client) =>
  call('POST', `/sessions/realms/${encodeURIComponent(realm)}/clients`, { body: { authenticated_clients: [client] } })
    .then((answer) => answer.sessions);

const idsOf = (sessions) => sessions.map((session) => session.session_id);

// Unix seconds as a UTC time to the second, the same in every browser.
const utc = (seconds) => new Date(seconds * 1000).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
const At = ({ seconds }) => html`<time datetime=${new Date(seconds * 1000).toISOString()}>${utc(seconds)}</time>`;

const sameClient = (a, b) => a.realm === b.realm && a.username === b.username && a.scheme === b.scheme;

const revoke = (ids) => call('DELETE', '/sessions', { body: { session_ids: ids } });

function SessionTable({ caption, sessions, current, onRevoke }) {
  if (sessions.length === 0) return html`<p class="empty">${caption}: no live session.</p>`;
  return html`<table>
    <caption>${caption}</caption>
    <thead><tr>
      <th scope="col">Session id</th><th scope="col">User</th><th scope="col">Realm</th><th scope="col">Signed in</th>
      <th scope="col" title="Ends then unless used before">Idle expiry</th><th scope="col">Ends at the latest</th>
      <th scope="col">Actions</th>
    </tr></thead>
    <tbody>${sessions.map(({ session_id: id, username, realm_id: realm, created_at, idle_expires_at, expires_at }) => html`<tr key=${id}>
      <td><code class="session-id">${id}</code>${id === current && html` <span class="badge">this session</span>`}</td>
      <td class="session-user">${username}</td>
      <td class="session-realm">${realm}</td>
      <td class="session-created"><${At} seconds=${created_at} /></td>
      <td class="session-idle-expiry"><${At} seconds=${idle_expires_at} /></td>
      <td class="session-expiry"><${At} seconds=${expires_at} /></td>
      <td class="row-actions"><${ConfirmDelete} label="Revoke" what=${`session ${id.slice(0, 12)}…`} onConfirm=${() => onRevoke([id])} /></td>
    </tr>`)}</tbody>
  </table>`;
}

function OwnSessions({ me }) {
  const self = { username: me.username, auth_scheme: me.claims.as_as };
  const sessions = useLoad(() => listSessions(ADMIN_REALM, self));
  const { error, done, run } = useAction();
  const others = () => run(async () => {
    await call('POST', `/sessions/${encodeURIComponent(me.sessionId)}`, {
      body: { authenticated_clients: [self], sessions_action: 'LogoutOtherSessions' },
    });
    sessions.reload();
  }, 'Your other sessions are logged out.');
  const remove = (ids) => run(async () => { await revoke(ids); sessions.reload(); }, 'Session revoked.');
  return html`<section aria-labelledby="own-sessions-title">
    <h2 id="own-sessions-title">Your sessions</h2>
    <${Problem} error=${sessions.error} /><${Problem} error=${error} />
    <${Done} text=${done} />
    ${sessions.data && html`<${SessionTable} key=${sessions.generation} caption="Your sessions" sessions=${sessions.data} current=${me.sessionId} onRevoke=${remove} />`}
    <div class="actions">
      <button type="button" onClick=${others} disabled=${!me.sessionId}>Log out my other sessions</button>
      ${!me.sessionId && html`<small>Available in the browser tab that signed in (this page was reloaded since).</small>`}
    </div>
  </section>`;
}

function UserSessions({ me }) {
  const [realm, setRealm] = useState(me.realms[0] ? me.realms[0].id : '');
  const [username, setUsername] = useState('');
  const [scheme, setScheme] = useState('up');
  const [shown, setShown] = useState(null);
  // The newest listing asked for: an older answer arriving late is not shown.
  const latest = useRef(0);
  const { error, done, run } = useAction();
  const load = (client) => run(async () => {
    const ticket = ++latest.current;
    setShown((old) => (old && sameClient(old, client) ? old : null));
    const sessions = await listSessions(client.realm, { username: client.username, auth_scheme: client.scheme });
    if (ticket === latest.current) setShown({ ...client, sessions, ticket });
  });
  // The list is read again only while it is still the one shown.
  const remove = (list, ids) => run(async () => {
    await revoke(ids);
    if (list.ticket === latest.current) await load(list);
  }, ids.length > 1 ? 'Sessions revoked.' : 'Session revoked.');
  return html`<section aria-labelledby="user-sessions-title">
    <h2 id="user-sessions-title">Sessions of a user</h2>
    <form class="inline-editor" onSubmit=${(e) => { e.preventDefault(); load({ realm, username, scheme }); }} aria-label="Find sessions">
      <${RealmPicker} id="sessions-realm" value=${realm} onChange=${setRealm} />
      <${Field} label="User name" id="sessions-username" value=${username} onInput=${setUsername} required />
      <div class="field">
        <label for="sessions-scheme">Signed in with</label>
        <select id="sessions-scheme" value=${scheme} onChange=${(e) => setScheme(e.target.value)}>
          ${schemes.map(([value, text]) => html`<option value=${value}>${text}</option>`)}
        </select>
      </div>
      <button type="submit">List sessions</button>
    </form>
    <${Problem} error=${error} />
    <${Done} text=${done} />
    ${shown && html`<${SessionTable} key=${shown.ticket} caption=${`Sessions of ${shown.username} in realm ${shown.realm}`}
      sessions=${shown.sessions} onRevoke=${(ids) => remove(shown, ids)} />`}
    ${shown && shown.sessions.length > 1 && html`<${ConfirmDelete} key=${shown.ticket} label="Revoke" showWhat
      what=${`all ${shown.sessions.length} sessions of ${shown.username}`} onConfirm=${() => remove(shown, idsOf(shown.sessions))} />`}
  </section>`;
}

export function Sessions({ me }) {
  return html`<${OwnSessions} me=${me} />${me.isSuper ? html`<${UserSessions} me=${me} />` : html`<p class="lead">Listing and revoking the sessions of other users needs a super administrator.</p>`}`;
}
