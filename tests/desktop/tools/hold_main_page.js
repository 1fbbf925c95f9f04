// Added to the program's pages by a test (QUILLFERN_BENCH_SCRIPT): the main window's page never
// says it is ready, as one waiting seconds for a large history, so the window comes up late, by
// the program's own deadline.
if (location.pathname.endsWith("/index.html") && window.webkit && window.webkit.messageHandlers.quillfern) {
  const handler = window.webkit.messageHandlers.quillfern;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => {
    if (!String(message).includes('"cmd":"qf:ready"')) post(message);
  };
}
