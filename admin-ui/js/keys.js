// The published key sets (session tokens and certificates) and the server's version. A key set
// the server does not publish (404: certificate signing not configured) is a note, not a failure.
import { call } from '/admin-ui/js/api.js';
import { html, Problem, JsonBlock, useLoad } from '/admin-ui/js/ui.js';

function KeySet({ title, path }) {
  const keys = useLoad(() => call('GET', path));
  return html`<section aria-labelledby=${`${path}-title`}>
    <h2 id=${`${path}-title`}>${title} <small><a href=${path}>${path}</a></small></h2>
    ${keys.error && keys.error.status === 404
      ? html`<p class="notice" role="status"><span class="server-text">${keys.error.message}</span></p>`
      : html`<${Problem} error=${keys.error} />`}
    ${keys.data && html`<table>
      <caption>${title}</caption>
      <thead><tr><th scope="col">Key id</th><th scope="col">Type</th><th scope="col">Algorithm</th><th scope="col">Use</th></tr></thead>
      <tbody>${(keys.data.keys || []).map((key) => html`<tr><td><code>${key.kid}</code></td><td>${key.kty} ${key.crv || ''}</td><td>${key.alg || ''}</td><td>${key.use || ''}</td></tr>`)}</tbody>
    </table>
    <details><summary>The whole key set</summary><${JsonBlock} label=${title} value=${keys.data} /></details>`}
  </section>`;
}

export function KeysAndVersion() {
  const version = useLoad(() => call('GET', '/public/version'));
  return html`<p>Server version: <strong id="server-version">${version.data ? version.data.version : '…'}</strong></p>
    <${Problem} error=${version.error} />
    <${KeySet} title="Session token keys" path="/.well-known/jwks.json" />
    <${KeySet} title="Certificate keys" path="/.well-known/certificate-jwks.json" />`;
}
