// Stand-in page used only while the real front end is not in desktop/.
const host = window.kelvraHost;
const stato = document.getElementById('stato');
if (!host || !host.core || typeof host.core.invoke !== 'function') {
  stato.textContent = 'Il collegamento con il programma desktop non è disponibile.';
} else {
  host.core.invoke('foundation_status', {}).then((status) => {
    stato.textContent = 'Programma desktop pronto.';
    document.getElementById('fondazione').textContent = JSON.stringify(status, null, 2);
  }, (error) => {
    stato.textContent = 'Errore: ' + error;
  });
}
