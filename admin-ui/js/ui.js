// Shared pieces of the console's views: the view library, error display, labelled fields,
// confirmed deletes and loading of server data.
import { html, useState, useEffect, useCallback, useRef } from '/admin-ui/vendor/htm/standalone.module.js';

export { html, render, useState, useEffect, useCallback, useRef } from '/admin-ui/vendor/htm/standalone.module.js';

// A refusal or failure as the server worded it.
export function Problem({ error }) {
  if (!error) return null;
  const status = error.status ? `HTTP ${error.status}` : 'Error';
  return html`<p class="problem" role="alert"><strong>${status}:</strong> <span class="server-text">${error.message}</span></p>`;
}

export function Done({ text }) {
  return text ? html`<p class="done" role="status">${text}</p>` : null;
}

// The server's refusal of a password (too short, or empty), which a form shows at the password's
// field; '' for any other error.
export function passwordRefusal(error) {
  return error && error.status === 400 && error.message.startsWith('Bad Request: password must') ? error.message : '';
}

// The error a form shows above its buttons: any but one that its password field shows.
export function formProblem(error) {
  return passwordRefusal(error) ? null : error;
}

// `error`, when given, is shown at the field and marks its input invalid.
export function Field({ label, id, type = 'text', value, onInput, hint, error, ...rest }) {
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <input id=${id} name=${id} type=${type} value=${value ?? ''} onInput=${(e) => onInput(e.target.value)}
      aria-invalid=${error ? 'true' : undefined} aria-describedby=${error ? `${id}-error` : undefined} ...${rest} />
    ${error && html`<small class="field-error" id=${`${id}-error`} role="alert">${error}</small>`}
    ${hint && html`<small>${hint}</small>`}
  </div>`;
}

export function Check({ label, id, checked, onChange }) {
  return html`<div class="field check">
    <input id=${id} name=${id} type="checkbox" checked=${!!checked} onChange=${(e) => onChange(e.target.checked)} />
    <label for=${id}>${label}</label>
  </div>`;
}

export function TextArea({ label, id, value, onInput, rows = 6, hint }) {
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <textarea id=${id} name=${id} rows=${rows} spellcheck="false" value=${value} onInput=${(e) => onInput(e.target.value)}></textarea>
    ${hint && html`<small>${hint}</small>`}
  </div>`;
}

// A delete button that asks first; the question names what goes, and so does the button's
// own text where a bare label would leave it open (`showWhat`).
// `ends`, when given, says what else the deletion takes with it.
export function ConfirmDelete({ what, onConfirm, label = 'Delete', showWhat = false, ends = '' }) {
  const [asking, setAsking] = useState(false);
  const [answered, setAnswered] = useState(false);
  const yes = useRef(null);
  const ask = useRef(null);
  // The focus follows the question, and comes back when it is cancelled.
  useEffect(() => {
    if (asking && yes.current) yes.current.focus();
    if (!asking && answered && ask.current) ask.current.focus();
  }, [asking]);
  if (!asking) {
    return html`<button type="button" class="danger" ref=${ask} aria-label=${`${label} ${what}`}
      onClick=${() => { setAnswered(true); setAsking(true); }}>${showWhat ? `${label} ${what}` : label}</button>`;
  }
  return html`<span class="confirm" role="group" aria-label=${`Confirm: ${label.toLowerCase()} ${what}`}>
    <span>${label} ${what}?${ends && html` <span class="confirm-ends">${ends}</span>`}</span>
    <button type="button" class="danger" ref=${yes} onClick=${() => { setAsking(false); onConfirm(); }}>Yes, ${label.toLowerCase()}</button>
    <button type="button" onClick=${() => setAsking(false)}>Cancel</button>
  </span>`;
}

// Runs `action` and keeps its error and a success text for display.
export function useAction() {
  const [error, setError] = useState(null);
  const [done, setDone] = useState('');
  const [busy, setBusy] = useState(false);
  const run = useCallback(async (action, doneText = '') => {
    setError(null);
    setDone('');
    setBusy(true);
    try {
      const result = await action();
      setDone(doneText);
      return result;
    } catch (failure) {
      setError(failure);
      return undefined;
    } finally {
      setBusy(false);
    }
  }, []);
  return { error, done, busy, run, setError, setDone };
}

// Data read from the server, read again whenever `reload` is called or `keys` change.
// `generation` changes with every answer: a key for what belongs to one answer only.
export function useLoad(load, keys = []) {
  const [state, setState] = useState({ data: undefined, error: null, generation: 0 });
  const [round, setRound] = useState(0);
  useEffect(() => {
    let current = true;
    setState((old) => ({ ...old, error: null }));
    load().then(
      (data) => current && setState((old) => ({ data, error: null, generation: old.generation + 1 })),
      (error) => current && setState((old) => ({ data: undefined, error, generation: old.generation + 1 })),
    );
    return () => { current = false; };
  }, [...keys, round]);
  return { ...state, reload: () => setRound((r) => r + 1) };
}

export function list(text) {
  return text.split(',').map((item) => item.trim()).filter((item) => item !== '');
}

export function JsonBlock({ value, label }) {
  return html`<pre class="json" tabindex="0" aria-label=${label}>${JSON.stringify(value, null, 2)}</pre>`;
}
