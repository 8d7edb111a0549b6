// Asks the backend for its version through the bridge and shows the answer.
const answer = document.getElementById('answer');
window.__VUMO_IPC__.invoke('app_version', {}).then(
  (version) => {
    answer.textContent = `Vumo ${version}`;
    answer.className = 'answered';
  },
  (err) => {
    answer.textContent = typeof err === 'string' ? err : JSON.stringify(err);
    answer.className = 'failed';
  },
);
