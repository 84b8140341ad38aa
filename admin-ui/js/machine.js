// Machine logins: AppRole roles (create or update, role id, secret ids) and Kubernetes roles.
import { call, segment } from '/admin-ui/js/api.js';
import { html, useState, Problem, Done, Field, Check, ConfirmDelete, JsonBlock, useAction, useLoad, list } from '/admin-ui/js/ui.js';

const number = (text) => (String(text).trim() === '' ? 0 : Number(text));

function AppRoleDetails({ name, onGone }) {
  const role = useLoad(() => call('GET', `/auth/approle/role/${segment(name)}`), [name]);
  const [roleId, setRoleId] = useState('');
  const [secret, setSecret] = useState(null);
  const [ttl, setTtl] = useState('0');
  const [uses, setUses] = useState('0');
  const [accessor, setAccessor] = useState('');
  const { error, done, run } = useAction();
  const path = `/auth/approle/role/${segment(name)}`;
  return html`<section class="editor" aria-label=${`AppRole role ${name}`}>
    <h3>AppRole role <span class="role-name">${name}</span></h3>
    <${Problem} error=${role.error} /><${Problem} error=${error} />
    <${Done} text=${done} />
    ${role.data && html`<${JsonBlock} label="Role settings" value=${role.data.data} />`}
    <div class="actions">
      <button type="button" onClick=${() => run(async () => setRoleId((await call('GET', `${path}/role-id`)).data.role_id))}>Show role id</button>
      <${ConfirmDelete} what=${`role ${name}`} onConfirm=${() => run(async () => { await call('DELETE', path); onGone(); })} />
    </div>
    ${roleId && html`<p>Role id: <code id="approle-role-id">${roleId}</code></p>`}
    <form class="inline-editor" aria-label="New secret id" onSubmit=${(e) => {
      e.preventDefault();
      run(async () => setSecret((await call('POST', `${path}/secret-id`, { body: { ttl: number(ttl), num_uses: number(uses) } })).data));
    }}>
      <${Field} label="Secret id lifetime (seconds, 0: the role’s)" id="secret-ttl" type="number" value=${ttl} onInput=${setTtl} />
      <${Field} label="Uses (0: unlimited)" id="secret-uses" type="number" value=${uses} onInput=${setUses} />
      <button type="submit">Generate a secret id</button>
    </form>
    ${secret && html`<div class="secret-box" role="status">
      <p>Secret id (shown once): <code id="approle-secret-id" class="secret">${secret.secret_id}</code></p>
      <p>Accessor: <code id="approle-secret-accessor">${secret.secret_id_accessor}</code></p>
    </div>`}
    <form class="inline-editor" aria-label="Destroy a secret id" onSubmit=${(e) => {
      e.preventDefault();
      run(async () => { await call('POST', `${path}/secret-id/destroy`, { body: { secret_id_accessor: accessor.trim() } }); setAccessor(''); }, 'Secret id destroyed.');
    }}>
      <${Field} label="Accessor of the secret id to destroy" id="secret-accessor" value=${accessor} onInput=${setAccessor} required />
      <button type="submit" class="danger">Destroy secret id</button>
    </form>
  </section>`;
}

function AppRoles() {
  const roles = useLoad(() => call('GET', '/auth/approle/role').then((answer) => answer.data.keys));
  const [open, setOpen] = useState('');
  const [name, setName] = useState('');
  const [tokenTtl, setTokenTtl] = useState('3600');
  const [secretTtl, setSecretTtl] = useState('0');
  const [policies, setPolicies] = useState('');
  const [bind, setBind] = useState(true);
  const { error, done, busy, run } = useAction();
  const submit = (event) => {
    event.preventDefault();
    run(async () => {
      await call('POST', `/auth/approle/role/${segment(name)}`, {
        body: { token_ttl: number(tokenTtl), secret_id_ttl: number(secretTtl), token_policies: list(policies), bind_secret_id: bind },
      });
      roles.reload();
      setOpen(name);
    }, `AppRole role ${name} saved.`);
  };
  return html`<section aria-labelledby="approle-title">
    <h2 id="approle-title">AppRole</h2>
    <${Problem} error=${roles.error} /><${Problem} error=${error} />
    <${Done} text=${done} />
    ${roles.data && html`<ul class="names" aria-label="AppRole roles">
      ${roles.data.length === 0 && html`<li class="empty">No role yet.</li>`}
      ${roles.data.map((role) => html`<li><button type="button" class="link" aria-pressed=${role === open} onClick=${() => setOpen(role)}>${role}</button></li>`)}
    </ul>`}
    ${open && html`<${AppRoleDetails} key=${open} name=${open} onGone=${() => { setOpen(''); roles.reload(); }} />`}
    <form class="editor" onSubmit=${submit} aria-labelledby="approle-new-title">
      <h3 id="approle-new-title">Create or update a role</h3>
      <div class="columns"><fieldset><legend>Role</legend>
        <${Field} label="Role name" id="approle-name" value=${name} onInput=${setName} required />
        <${Field} label="Token policies (comma-separated)" id="approle-policies" value=${policies} onInput=${setPolicies} />
        <${Check} label="Logins need a secret id" id="approle-bind" checked=${bind} onChange=${setBind} />
      </fieldset><fieldset><legend>Lifetimes</legend>
        <${Field} label="Token lifetime (seconds)" id="approle-token-ttl" type="number" value=${tokenTtl} onInput=${setTokenTtl} />
        <${Field} label="Secret id lifetime (seconds, 0: never ends)" id="approle-secret-ttl" type="number" value=${secretTtl} onInput=${setSecretTtl} />
      </fieldset></div>
      <div class="actions"><button type="submit" disabled=${busy}>Save AppRole role</button></div>
    </form>
  </section>`;
}

function KubernetesRoles() {
  const roles = useLoad(() => call('GET', '/auth/kubernetes/role').then((answer) => answer.data.keys));
  const [open, setOpen] = useState('');
  const detail = useLoad(() => (open ? call('GET', `/auth/kubernetes/role/${segment(open)}`) : Promise.resolve(null)), [open]);
  const [form, setForm] = useState({ name: '', jwks_url: '', names: '', namespaces: '', audiences: '', issuer: '', ttl: '3600' });
  const set = (key) => (value) => setForm({ ...form, [key]: value });
  const { error, done, busy, run } = useAction();
  const submit = (event) => {
    event.preventDefault();
    run(async () => {
      await call('POST', `/auth/kubernetes/role/${segment(form.name)}`, {
        body: {
          jwks_url: form.jwks_url,
          bound_service_account_names: list(form.names),
          bound_service_account_namespaces: list(form.namespaces),
          bound_audiences: list(form.audiences),
          expected_issuer: form.issuer.trim() === '' ? null : form.issuer.trim(),
          token_ttl: number(form.ttl),
        },
      });
      roles.reload();
      setOpen(form.name);
    }, `Kubernetes role ${form.name} saved.`);
  };
  const remove = (name) => run(async () => { await call('DELETE', `/auth/kubernetes/role/${segment(name)}`); setOpen(''); roles.reload(); }, `Kubernetes role ${name} deleted.`);
  return html`<section aria-labelledby="k8s-title">
    <h2 id="k8s-title">Kubernetes</h2>
    <${Problem} error=${roles.error} /><${Problem} error=${detail.error} /><${Problem} error=${error} />
    <${Done} text=${done} />
    ${roles.data && html`<ul class="names" aria-label="Kubernetes roles">
      ${roles.data.length === 0 && html`<li class="empty">No role yet.</li>`}
      ${roles.data.map((role) => html`<li><button type="button" class="link" aria-pressed=${role === open} onClick=${() => setOpen(role)}>${role}</button></li>`)}
    </ul>`}
    ${open && detail.data && html`<section class="editor" aria-label=${`Kubernetes role ${open}`}>
      <h3>Kubernetes role <span class="role-name">${open}</span></h3>
      <${JsonBlock} label="Role settings" value=${detail.data.data} />
      <${ConfirmDelete} what=${`role ${open}`} onConfirm=${() => remove(open)} />
    </section>`}
    <form class="editor" onSubmit=${submit} aria-labelledby="k8s-new-title">
      <h3 id="k8s-new-title">Create or update a role</h3>
      <div class="columns"><fieldset><legend>Role</legend>
        <${Field} label="Role name" id="k8s-name" value=${form.name} onInput=${set('name')} required />
        <${Field} label="Key set URL of the cluster (https)" id="k8s-jwks-url" value=${form.jwks_url} onInput=${set('jwks_url')} required />
        <${Field} label="Expected issuer (optional)" id="k8s-issuer" value=${form.issuer} onInput=${set('issuer')} />
        <${Field} label="Token lifetime (seconds)" id="k8s-ttl" type="number" value=${form.ttl} onInput=${set('ttl')} />
      </fieldset><fieldset><legend>Bound to</legend>
        <${Field} label="Service account names (comma-separated)" id="k8s-names" value=${form.names} onInput=${set('names')} />
        <${Field} label="Namespaces (comma-separated)" id="k8s-namespaces" value=${form.namespaces} onInput=${set('namespaces')} />
        <${Field} label="Audiences (comma-separated)" id="k8s-audiences" value=${form.audiences} onInput=${set('audiences')} />
      </fieldset></div>
      <div class="actions"><button type="submit" disabled=${busy}>Save Kubernetes role</button></div>
    </form>
  </section>`;
}

export function MachineLogins({ me }) {
  if (!me.isSuper) {
    return html`<p class="lead">AppRole and Kubernetes roles are managed by super administrators: an app token may carry any policy.</p>`;
  }
  return html`<${AppRoles} /><${KubernetesRoles} />`;
}
