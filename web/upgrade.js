// The upgrade page's script: reads the chosen file's header, uploads the
// file as the request body, follows the upload and the installation on one
// bar, shows how the run ended, restarts the camera and follows the restart,
// and keeps or undoes a trial boot. Without it the form posts as a plain form.
'use strict';

(function () {
  const cgi = 'cgi-bin/upgrade.cgi';
  const $ = (id) => document.getElementById(id);
  const mb = (bytes) => (bytes / 1e6).toFixed(1) + ' MB';

  // What each stage of the progress file means to a person.
  const stageWords = {
    verify: 'Checking the image',
    erase: 'Erasing',
    write: 'Writing',
    readback: 'Reading back what was written',
    record: 'Recording the new firmware',
    switch: 'Switching to the new firmware',
  };
  const endTitles = {installed: 'Installed', refused: 'Not installed', failed: 'Not installed'};

  let fw = null;         // the firmware as last read
  let upload = null;     // the XMLHttpRequest under way
  let uploaded = 0;      // bytes of it sent
  let installDone = 0;   // the installation's bytes of work done, of installTotal
  let installTotal = 0;
  let baseline = '';     // the progress line before this page's upload began
  let poller = 0;
  let chosen = {file: null, payloads: 0};  // the chosen file's payload bytes, by its header
  let uploadStarted = false;  // this page's own upload: it no longer follows another's run
  let othersRunning = false;  // another installation was seen under way

  function request(method, url, body, done) {
    const xhr = new XMLHttpRequest();
    xhr.open(method, url);
    // Marks the page's own requests: a form on another site cannot send it.
    xhr.setRequestHeader('X-Requested-With', 'XMLHttpRequest');
    xhr.timeout = 15000;
    xhr.onload = () => {
      let answer = null;
      try { answer = JSON.parse(xhr.responseText); } catch (e) { answer = null; }
      done(xhr.status, answer);
    };
    xhr.onerror = xhr.ontimeout = () => done(0, null);
    xhr.send(body);
    return xhr;
  }

  function versionOf(f, slot) {
    const part = f.partitions.find((p) => p.name === 'fs' + slot);
    if (!part) return '?';
    return part.incomplete ? 'incomplete firmware' : part.version;
  }

  // The slots left half written by a run that failed, was cut or stopped:
  // their records no longer describe their bytes.
  function incompleteSlots(f) {
    const slots = new Set();
    for (const part of f.partitions) {
      const slotOf = /^(ker|fs)([12])$/.exec(part.name);
      if (slotOf && part.incomplete) slots.add(Number(slotOf[2]));
    }
    return [...slots];
  }

  function showFirmware(then) {
    if (!$('firmware-slot').textContent)
      $('firmware-slot').textContent = 'Reading the camera\'s firmware…';
    request('GET', cgi + '?firmware', null, (status, answer) => {
      if (status !== 200 || !answer) {
        $('firmware-slot').textContent = 'The camera does not answer.';
        // What it ran before may no longer be what it runs.
        $('firmware-table').hidden = $('firmware-note').hidden = true;
        if (then) then(null);
        return;
      }
      fw = answer;
      const line = $('firmware-slot');
      line.textContent = 'Running ';
      const version = document.createElement('b');
      version.id = 'running-version';
      version.textContent = versionOf(fw, fw.running);
      const slot = document.createElement('b');
      slot.id = 'running-slot';
      slot.textContent = String(fw.running);
      line.append(version, ' from slot ', slot);
      if (fw.next && fw.next !== fw.running)
        line.append(' (slot ' + fw.next + ' starts at the next restart)');
      const body = $('firmware-table').tBodies[0];
      body.textContent = '';
      for (const part of fw.partitions) {
        const row = body.insertRow();
        row.insertCell().textContent = part.name;
        row.insertCell().textContent = part.incomplete ? 'incomplete' : part.version;
        const slotOf = /^(ker|fs)([12])$/.exec(part.name);
        row.insertCell().textContent =
            slotOf && Number(slotOf[2]) === fw.running ? 'running' : '';
      }
      $('firmware-table').hidden = false;
      const halfWritten = incompleteSlots(fw);
      $('firmware-note').hidden = !halfWritten.length;
      $('firmware-note').textContent = halfWritten.map((n) => 'Slot ' + n + ' is incomplete: ' +
          (othersRunning ? 'the installation under way is writing it.'
                         : 'an installation into it did not finish, so it cannot start until ' +
                           'new firmware is installed into it.')).join(' ');
      showTrial();
      if (then) then(fw);
    });
  }

  // A trial under way on the slot that runs: keep it, or go back now.
  function showTrial() {
    const t = fw && fw.trial;
    $('trial').hidden = !(t && t.slot === fw.running);
    if ($('trial').hidden) return;
    $('trial-title').textContent =
        'New firmware on trial (boot ' + t.boots + ' of ' + t.limit + ')';
    $('trial-words').textContent = 'Slot ' + t.slot + ' runs ' + versionOf(fw, t.slot) +
        ' on trial. Keep it once the camera works as it should. Without a choice the ' +
        'camera goes back to slot ' + t.fallback + ' after ' + t.limit + ' restarts.';
  }

  function setState(title, kind) {
    $('state').hidden = false;
    $('state').className = kind || '';
    $('state-title').textContent = title;
  }

  function showWords(words, message) {
    $('words').textContent = words || '';
    $('tool-message').hidden = !message;
    $('message').textContent = message || '';
  }

  // The bar counts bytes of work: each byte uploaded, and each byte the tool
  // writes and reads back (an upload is verified as it is written, so the
  // tool counts no reading of its own), so it moves as the work does,
  // whichever stage is slow.
  function drawBar(stageText) {
    const size = upload ? upload.size : 0;
    const payloads = upload ? upload.payloads : 0;
    // Until the tool says, it is taken to write and read back every payload;
    // the bar never goes back.
    const install = installTotal ? Math.max(installTotal, installDone) : 2 * payloads;
    const total = size + install;
    const done = Math.min(uploaded, size) + installDone;
    $('bar').value = Math.max($('bar').value, total ? Math.floor(1000 * done / total) : 0);
    const parts = [];
    if (upload && uploaded < size) parts.push('Uploading: ' + mb(uploaded) + ' of ' + mb(size));
    if (stageText) parts.push(stageText);
    $('progress-text').textContent = parts.join(' · ');
  }

  function stageText(line) {
    return stageWords[line.stage] + (line.partition ? ' ' + line.partition : '') + ': ' +
        (Number(line.percent) || 0) + '%';
  }

  function pollProgress() {
    request('GET', cgi, null, (status, line) => {
      // The end is told by the upload's own answer; a done or failed line
      // here may still be an earlier run's.
      if (!upload || status !== 200 || !line || !(line.stage in stageWords)) return;
      installDone = Math.max(installDone, Number(line.done) || 0);
      installTotal = Math.max(installTotal, Number(line.total) || 0);
      drawBar(stageText(line));
      $('state-title').textContent = 'Installing…';
    });
  }

  function leaveWarning(e) {
    e.preventDefault();
    e.returnValue = '';
  }

  function finish(title, kind, words, message) {
    upload = null;
    clearInterval(poller);
    window.removeEventListener('beforeunload', leaveWarning);
    $('cancel').hidden = true;
    $('install').disabled = false;
    setState(title, kind);
    showWords(words, message);
    // Only a success leaves its progress up; the table shows what the
    // flash now holds either way.
    $('progress').hidden = kind !== 'installed';
    showFirmware();
  }

  // A run stopped in the switch: the environment alone says which slot
  // starts, read afresh.
  const stoppedTitle = 'Stopped while switching slots';
  function tellNextSlot(words, message) {
    showFirmware((f) => showWords(words + (f && f.next ?
        ' Slot ' + f.next + ' starts at the next restart.' : ''), message));
  }

  // After a cancel or a lost connection the camera alone knows how the run
  // ended: the progress file, once it holds an end that is not the earlier
  // run's. Two minutes at most.
  function askOutcome(title, words) {
    setState(title, 'refused');
    showWords(words + ' Asking the camera how the installation ended…');
    let tries = 0;
    const ask = setInterval(() => {
      request('GET', cgi, null, (status, line) => {
        if (!line || status !== 200) {
          if (++tries > 120) {
            clearInterval(ask);
            showWords(words + ' The camera does not answer; reload the page later.');
          }
          return;
        }
        const ended = line.stage === 'done' || line.stage === 'failed';
        if (!ended && ++tries <= 120) return;
        clearInterval(ask);
        const result = typeof line.result === 'number' ? line.result & 255 : null;
        if (ended && JSON.stringify(line) === baseline) {
          showWords(words + ' The camera still runs its firmware.');
          showFirmware();
        } else if (ended && line.switched === true) {
          // The tool wrote done: the environment on flash names the new slot.
          setState('Installed', 'installed');
          showWords('The whole image had arrived and the camera installed it. ' + line.words);
          $('restart').hidden = false;
          showFirmware();
        } else if (ended && result === 18) {
          // Written whole, but the switch was not stored: the old slot starts.
          setState('Not installed', 'refused');
          showWords('The whole image had arrived. ' + line.words);
          showFirmware();
        } else if (ended && line.switched === null) {
          tellNextSlot(words + ' ' + line.words, '');
        } else {
          showWords(words + ' ' + (line.words || 'The camera still runs its firmware.'));
          showFirmware();
        }
      });
    }, 1000);
  }

  function start(file) {
    uploadStarted = true;
    othersRunning = false;
    $('install').disabled = true;
    $('cancel').hidden = false;
    $('restart').hidden = true;
    $('progress').hidden = false;
    showWords('', '');
    uploaded = installDone = installTotal = 0;
    $('bar').value = 0;
    setState('Uploading…');
    window.addEventListener('beforeunload', leaveWarning);

    const xhr = new XMLHttpRequest();
    upload = xhr;
    xhr.size = file.size;
    xhr.payloads = chosen.file === file && chosen.payloads ? chosen.payloads
                                                           : Math.max(0, file.size - 2048);
    let cancelled = false;
    drawBar('');
    xhr.open('POST', cgi);
    xhr.setRequestHeader('X-Requested-With', 'XMLHttpRequest');
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (e) => { uploaded = e.loaded; drawBar(''); };
    // Once the whole file is sent the installation goes on without the
    // page: there is nothing left to cancel.
    xhr.upload.onload = () => { uploaded = file.size; $('cancel').hidden = true; drawBar(''); };
    xhr.onload = () => {
      let answer = null;
      try { answer = JSON.parse(xhr.responseText); } catch (e) { answer = null; }
      // Refused as another update runs: a slot half written is that one's.
      othersRunning = Boolean(answer && answer.status === 75);
      if (!answer) {
        finish('Not installed', 'refused', 'The camera gave no answer it could read (HTTP ' +
               xhr.status + ').', '');
      } else if (answer.error) {
        finish('Not installed', 'refused', answer.error, '');
      } else if (answer.switched === null) {
        finish(stoppedTitle, 'refused', answer.words, answer.message);
        tellNextSlot(answer.words, answer.message);
      } else if (answer.status === 0) {
        drawBar('Done');
        $('bar').value = 1000;
        finish('Installed', 'installed', answer.words, answer.message);
        $('restart').hidden = false;
      } else {
        finish(endTitles[answer.outcome] || 'Not installed', 'refused', answer.words,
               answer.message);
      }
    };
    xhr.onerror = () => {
      finish('Connection lost', 'refused', '', '');
      askOutcome('Connection lost', 'The connection to the camera was lost.');
    };
    xhr.onabort = () => {
      finish('Cancelled', 'refused', '', '');
      askOutcome('Cancelled', 'You cancelled the upload.');
    };
    $('cancel').onclick = () => { cancelled = true; xhr.abort(); };
    // The line before this upload: an end equal to it is not this run's.
    request('GET', cgi, null, (status, line) => {
      baseline = status === 200 && line ? JSON.stringify(line) : '';
      if (!cancelled) {
        poller = setInterval(pollProgress, 300);
        xhr.send(file);
      }
    });
  }

  // After a restart was asked for: the camera answers again with the new
  // slot, or with the old one once the new did not start (its next slot is
  // then no longer the new one). Five minutes at most.
  function followRestart(before, target) {
    setState('Restarting…');
    showWords('The camera is restarting.');
    $('progress').hidden = true;
    $('restart').hidden = true;
    $('trial').hidden = true;
    let tries = 0;
    const wait = setInterval(() => {
      tries++;
      showFirmware((f) => {
        if (!f) {
          showWords('The camera is not answering yet.');
          if (tries > 300) {
            clearInterval(wait);
            showWords('The camera has not answered for five minutes. Reload the page later.');
          }
        } else if (f.running === target) {
          clearInterval(wait);
          setState('Restarted', 'installed');
          showWords('The camera has restarted and runs ' + versionOf(f, target) +
                    ' from slot ' + target + '.');
        } else if (f.running === before && f.next !== target) {
          clearInterval(wait);
          setState('Back on the old firmware', 'refused');
          showWords('Back on slot ' + before + ': the new firmware did not start. The camera ' +
                    'runs ' + versionOf(f, before) + ' from slot ' + before + '.');
        } else if (tries > 120) {
          clearInterval(wait);
          showWords('The camera has not restarted: it still runs slot ' + f.running +
                    ' and starts slot ' + target + ' at its next restart.');
        }
      });
    }, 1000);
  }

  function post(action, done) {
    request('POST', cgi + '?action=' + action, null, done);
  }

  function restart() {
    const before = fw ? fw.running : 0;
    const target = fw && fw.next ? fw.next : 3 - before;
    $('restart').disabled = true;
    post('reboot', (status, answer) => {
      $('restart').disabled = false;
      if (status !== 202) {
        showWords((answer && answer.error) || 'The camera did not restart.');
        return;
      }
      followRestart(before, target);
    });
  }

  function keep() {
    $('keep').disabled = $('go-back').disabled = true;
    post('mark-good', (status, answer) => {
      $('keep').disabled = $('go-back').disabled = false;
      const ok = status === 200 && answer && answer.status === 0;
      setState(ok ? 'Firmware kept' : 'Not kept', ok ? 'installed' : 'refused');
      $('progress').hidden = true;
      showWords(ok ? 'The camera keeps this firmware: it starts it at every restart.'
                   : (answer && (answer.words || answer.error)) || 'The camera did not answer.',
                answer && answer.message);
      showFirmware();
    });
  }

  function goBack() {
    const t = fw.trial;
    $('keep').disabled = $('go-back').disabled = true;
    post('mark-bad', (status, answer) => {
      $('keep').disabled = $('go-back').disabled = false;
      if (status !== 202) {
        showWords((answer && answer.error) || 'The camera did not answer.');
        return;
      }
      followRestart(t.slot, t.fallback);
    });
  }

  // The chosen file's header, read here: what it holds before anything is
  // sent. The camera still judges everything itself.
  const entryNames = ['boot loader', 'kernel', 'root file system', 'update tool',
                      'boot loader (512 MB)', 'boot loader (512 MB, 16-bit)', 'spare'];

  function readHeader(bytes, size) {
    if (bytes.byteLength < 2048) return null;
    const view = new DataView(bytes);
    const entries = [];
    for (let i = 0; i < 7; i++) {
      const at = i * 80;
      const offset = view.getUint32(at, true);
      const length = view.getUint32(at + 4, true);
      if (!offset || !length) continue;
      if (offset < 2048 || offset + length > size) return null;
      const name = [];
      for (let k = at + 24; k < at + 76 && view.getUint8(k); k++) {
        const c = view.getUint8(k);
        if (c < 32 || c > 126) return null;
        name.push(String.fromCharCode(c));
      }
      const v = view.getUint32(at + 8, true);
      const d = view.getUint32(at + 20, true);
      entries.push({
        length,
        what: entryNames[i] + (name.length ? ' (' + name.join('') + ')' : ''),
        version: [v >>> 24, (v >>> 16) & 255, (v >>> 8) & 255, v & 255].join('.'),
        size: mb(length),
        date: (d >>> 16) + '-' + String((d >>> 8) & 255).padStart(2, '0') + '-' +
            String(d & 255).padStart(2, '0'),
      });
    }
    // Every image carries a kernel and a root file system.
    return entries.length >= 2 && new DataView(bytes).getUint32(84, true) &&
        view.getUint32(164, true) ? entries : null;
  }

  function preview(file) {
    $('preview').hidden = true;
    chosen = {file: null, payloads: 0};
    if (!file) return;
    const reader = new FileReader();
    reader.onload = () => {
      const entries = readHeader(reader.result, file.size);
      if (entries) chosen = {file, payloads: entries.reduce((sum, e) => sum + e.length, 0)};
      const body = $('preview-table').tBodies[0];
      body.textContent = '';
      $('preview').hidden = false;
      $('preview-table').hidden = !entries;
      if (!entries) {
        $('preview-words').textContent = file.name + ' (' + mb(file.size) + ') is not an ' +
            'upgrade image: its first 2048 bytes are no image header.';
        $('preview').className = 'refused';
        return;
      }
      $('preview').className = '';
      $('preview-words').textContent = file.name + ' (' + mb(file.size) + ') holds:';
      for (const e of entries) {
        const row = body.insertRow();
        for (const key of ['what', 'version', 'size', 'date']) row.insertCell().textContent = e[key];
      }
    };
    reader.readAsArrayBuffer(file.slice(0, 2048));
  }

  // A page opened while an installation runs follows it (it is not this
  // page's to cancel); one opened after shows how the last one ended.
  function showLastRun() {
    request('GET', cgi, null, (status, line) => {
      if (status !== 200 || !line || line.stage === 'none' || uploadStarted) return;
      const seenFirst = !othersRunning && line.stage in stageWords;
      othersRunning = line.stage in stageWords;
      // Its spare slot is half written while it runs: the table says so.
      if (seenFirst) showFirmware();
      if (othersRunning) {
        setState('Another installation is running');
        $('progress').hidden = false;
        $('bar').value = 10 * (Number(line.percent) || 0);
        $('progress-text').textContent = stageText(line);
        showWords('It was started from another page or program and cannot be cancelled ' +
                  'from here. This page shows how it ends.');
        setTimeout(showLastRun, 1000);
        return;
      }
      const when = line.at ? ' on ' + new Date(line.at * 1000).toLocaleString() : '';
      const how = line.switched === true ? 'installed' :
          line.switched === null ? stoppedTitle.toLowerCase() : 'not installed';
      setState('Last installation' + when + ': ' + how,
               line.switched === true ? 'installed' : 'refused');
      $('progress').hidden = true;
      if (line.switched === null) {
        tellNextSlot(line.words || '', '');
        return;
      }
      showWords(line.words || 'It was stopped before it ended.', '');
      showFirmware();
    });
  }

  $('upload-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const file = $('image').files[0];
    if (file && !upload) start(file);
  });
  $('image').addEventListener('change', () => preview($('image').files[0]));
  $('restart').addEventListener('click', restart);
  $('keep').addEventListener('click', keep);
  $('go-back').addEventListener('click', goBack);
  showFirmware();
  showLastRun();
})();
