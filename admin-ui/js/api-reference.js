// The API reference page: the vendored renderer reads the reference published beside the console.
// It only displays: requests are made with curl or the console, not from this page.
window.SwaggerUIBundle({
  url: '/admin-ui/openapi.yaml',
  dom_id: '#reference',
  deepLinking: true,
  validatorUrl: null,
  supportedSubmitMethods: [],
  defaultModelsExpandDepth: 0,
});
