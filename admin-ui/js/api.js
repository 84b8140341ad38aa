// The server's API as the console calls it. The session travels only in its HttpOnly cookie:
// nothing here keeps a password, code or token beyond the call that needs it.

export class ApiError extends Error {
  constructor(status, text) {
    super(text);
    this.status = status;
  }
}

// Answers that end the signed-in state (any 401 outside the sign-in itself) go here.
let sessionEnded = () => {};
export function onSessionEnded(handler) {
  sessionEnded = handler;
}

// The server's own words: a JSON string or an {"errors": [...]} body unwrapped, any other
// body as it came.
export function errorText(status, body) {
  if (!body) return `HTTP ${status} without a message`;
  try {
    const value = JSON.parse(body);
    if (typeof value === 'string') return value;
    if (value && Array.isArray(value.errors)) return value.errors.join('; ');
  } catch {
    // Not JSON: a plain-text answer.
  }
  return body;
}

export function basicAuthorization(username, password) {
  const bytes = new TextEncoder().encode(`${username}:${password}`);
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return `Basic ${btoa(binary)}`;
}

export async function call(method, path, { body, headers = {}, signingIn = false } = {}) {
  const init = { method, headers: { ...headers }, credentials: 'same-origin', cache: 'no-store' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (failure) {
    throw new ApiError(0, `The server did not answer: ${failure.message}`);
  }
  const text = await response.text();
  if (!response.ok) {
    const error = new ApiError(response.status, errorText(response.status, text));
    if (response.status === 401 && !signingIn) sessionEnded(error);
    throw error;
  }
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// A path segment: realm ids, user names and role names go into paths encoded.
export const segment = encodeURIComponent;
