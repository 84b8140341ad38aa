// The API reference page: the vendored renderer reads the reference published beside the console.
// It only displays: requests are made with curl or the console, not from this page.

// The reference names the development address; the page names the server that serves it.
const serverOfThisPage = () => ({
  statePlugins: {
    spec: {
      wrapActions: {
        updateJsonSpec: (update) => (spec) =>
          update({ ...spec, servers: [{ url: window.location.origin, description: 'This server' }] }),
      },
    },
  },
});

window.SwaggerUIBundle({
  url: '/admin-ui/openapi.yaml',
  dom_id: '#reference',
  deepLinking: true,
  validatorUrl: null,
  supportedSubmitMethods: [],
  defaultModelsExpandDepth: 0,
  plugins: [serverOfThisPage],
});
