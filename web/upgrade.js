// The upgrade page's script: uploads the chosen file as the request body,
// follows the upload and then the installation's progress file, and shows
// how the run ended. Without it the form posts as a plain form.
'use strict';

(function () {
  const cgi = 'cgi-bin/upgrade.cgi';
  const $ = (id) => document.getElementById(id);

  // What each stage of the progress file means to a person.
  const stageWords = {
    verify: 'Checking the image',
    erase: 'Erasing',
    write: 'Writing',
    readback: 'Reading back what was written',
    record: 'Recording the new firmware',
    switch: 'Switching to the new firmware',
  };
  const brokeOff = 'The upload broke off before the whole image arrived. ' +
      'The camera still runs its firmware; upload it again.';

  let running = 0;       // the slot the camera runs, as last read
  let upload = null;     // the XMLHttpRequest under way
  let poller = 0;

  function request(method, url, body, done) {
    const xhr = new XMLHttpRequest();
    xhr.open(method, url);
    // Marks the page's own requests: a form on another site cannot send it.
    xhr.setRequestHeader('X-Requested-With', 'XMLHttpRequest');
    xhr.onload = () => {
      let answer = null;
      try { answer = JSON.parse(xhr.responseText); } catch (e) { answer = null; }
      done(xhr.status, answer);
    };
    xhr.onerror = () => done(0, null);
    xhr.send(body);
    return xhr;
  }

  function showFirmware(then) {
    if (!$('firmware-slot').textContent)
      $('firmware-slot').textContent = 'Reading the camera\'s firmware…';
    request('GET', cgi + '?firmware', null, (status, fw) => {
      if (status !== 200 || !fw) {
        $('firmware-slot').textContent = 'The running firmware cannot be read.';
        if (then) then(null);
        return;
      }
      running = fw.running;
      $('firmware-slot').innerHTML = '';
      $('firmware-slot').append('Running slot: ');
      const slot = document.createElement('b');
      slot.id = 'running-slot';
      slot.textContent = String(fw.running);
      $('firmware-slot').append(slot);
      if (fw.next && fw.next !== fw.running)
        $('firmware-slot').append(' (slot ' + fw.next + ' starts at the next restart)');
      const body = $('firmware-table').tBodies[0];
      body.textContent = '';
      for (const part of fw.partitions) {
        const row = body.insertRow();
        row.insertCell().textContent = part.name;
        row.insertCell().textContent = part.version;
        const slotOf = /^(ker|fs)([12])$/.exec(part.name);
        row.insertCell().textContent =
            slotOf && Number(slotOf[2]) === fw.running ? 'running' : '';
      }
      $('firmware-table').hidden = false;
      if (then) then(fw);
    });
  }

  function setState(title, kind) {
    $('state').hidden = false;
    $('state').className = kind || '';
    $('state-title').textContent = title;
  }

  function pollProgress() {
    request('GET', cgi, null, (status, line) => {
      // The end is told by the upload's own answer; a done or failed line
      // here may still be an earlier run's.
      if (!upload || status !== 200 || !line || !(line.stage in stageWords)) return;
      const percent = Math.max(Number(line.percent) || 0, $('install-bar').value);
      $('install-bar').value = percent;
      $('install-text').textContent = stageWords[line.stage] +
          (line.partition ? ' ' + line.partition : '') + ': ' + percent + '%';
      $('state-title').textContent = 'Installing…';
    });
  }

  function finish(title, kind, words, message) {
    upload = null;
    clearInterval(poller);
    $('cancel').hidden = true;
    $('install').disabled = false;
    setState(title, kind);
    $('words').textContent = words;
    $('tool-message').hidden = !message;
    $('message').textContent = message || '';
  }

  function start(file) {
    $('install').disabled = true;
    $('cancel').hidden = false;
    $('restart').hidden = true;
    $('tool-message').hidden = true;
    $('words').textContent = '';
    $('upload-bar').value = 0;
    $('install-bar').value = 0;
    $('upload-text').textContent = '';
    $('install-text').textContent = '';
    setState('Uploading…');

    const xhr = new XMLHttpRequest();
    upload = xhr;
    xhr.open('POST', cgi);
    xhr.setRequestHeader('X-Requested-With', 'XMLHttpRequest');
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (e) => {
      if (!e.lengthComputable) return;
      const percent = Math.floor(100 * e.loaded / e.total);
      $('upload-bar').value = percent;
      $('upload-text').textContent = percent + '% of ' + e.total + ' bytes';
    };
    xhr.upload.onload = () => {
      $('upload-bar').value = 100;
      $('upload-text').textContent = 'complete';
    };
    xhr.onload = () => {
      let answer = null;
      try { answer = JSON.parse(xhr.responseText); } catch (e) { answer = null; }
      if (!answer) {
        finish('Not installed', 'refused', 'The camera gave no answer it could read (HTTP ' +
               xhr.status + ').', '');
      } else if (answer.error) {
        finish('Not installed', 'refused', answer.error, '');
      } else if (answer.status === 0) {
        $('install-bar').value = 100;
        $('install-text').textContent = 'done: 100%';
        finish('Installed', 'installed', answer.words, answer.message);
        $('restart').hidden = false;
        showFirmware();
      } else {
        finish('Not installed', 'refused', answer.words, answer.message);
      }
    };
    xhr.onerror = () => finish('Upload broke off', 'refused', brokeOff, '');
    xhr.onabort = xhr.onerror;
    poller = setInterval(pollProgress, 300);
    xhr.send(file);
  }

  function restart() {
    const before = running;
    $('restart').disabled = true;
    request('POST', cgi + '?action=reboot', null, (status, answer) => {
      if (status !== 202) {
        $('restart').disabled = false;
        $('words').textContent = (answer && answer.error) || 'The camera did not restart.';
        return;
      }
      setState('Restarting…');
      $('words').textContent = 'The camera is restarting.';
      $('tool-message').hidden = true;
      $('restart').hidden = true;
      $('restart').disabled = false;
      // The camera answers again once it has started; two minutes at most.
      let tries = 0;
      const wait = setInterval(() => {
        if (++tries > 120) {
          clearInterval(wait);
          $('words').textContent = 'The camera has not answered since; reload the page later.';
          return;
        }
        showFirmware((fw) => {
          if (!fw || fw.running === before) return;
          clearInterval(wait);
          setState('Restarted', 'installed');
          $('words').textContent = 'The camera has restarted and runs slot ' + fw.running + '.';
        });
      }, 1000);
    });
  }

  $('upload-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const file = $('image').files[0];
    if (file && !upload) start(file);
  });
  $('cancel').addEventListener('click', () => { if (upload) upload.abort(); });
  $('restart').addEventListener('click', restart);
  showFirmware();
})();
