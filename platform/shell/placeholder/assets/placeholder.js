// Calls the backend through the bridge and shows what came back: a real command (answered by
// its body, or by the command error of a command not built yet) and a name that is no command
// (rejected by the shell with a bare text). The band turns amber only when both came back so.
const answer = document.getElementById('answer');
const ipc = window.__VUMO_IPC__;

const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));

Promise.all([settle(ipc.invoke('lock_status', {})), settle(ipc.invoke('app_version', {}))]).then(([real, unknown]) => {
  const dispatched = real.ok || (typeof real.error === 'object' && real.error !== null && typeof real.error.kind === 'string');
  const refused = !unknown.ok && unknown.error === 'Command app_version not found';
  const shown = real.ok ? JSON.stringify(real.value) : JSON.stringify(real.error);
  answer.textContent = `lock_status: ${shown} · app_version: ${unknown.ok ? JSON.stringify(unknown.value) : unknown.error}`;
  answer.className = dispatched && refused ? 'answered' : 'failed';
});
