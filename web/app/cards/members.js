// The team management card: who has joined the team, removing a member, and the pilot codes with
// which mechanics join. Codes live only on screen, in their pilot's chip.
//
// The card follows the team live: a new account that becomes a leader with its first upload gets
// the card at once, and the member list is loaded again whenever the team's roster row moves (a
// join, a move or a removal, through change notifications) and when the page is shown again.

// The last list that list_team_members returned, or null (never loaded, or the load failed).
var teamMembers = null;
// Pilot ids whose code request is under way; their buttons stay disabled across redraws.
var pilotCodeRequests = new Set();
// Counts the loads of the member list: only the latest one's answer is drawn.
var teamMembersLoads = 0;
// Whether the card is shown (the user is a leader), and the subscription to the team's roster.
var teamPanelShown = false;
var teamRosterChannel = null;

function teamClient() {
  return window.zeveveSupabase || null;
}

// Shown to leaders only, once the gate has let the user in.
function showTeamManagePanel(access) {
  var card = document.getElementById('teamManageCard');
  if (!access || access.role !== 'leader') {
    card.hidden = true;
    return;
  }
  card.hidden = false;
  teamPanelShown = true;
  renderPilotCodes();
  loadTeamMembers();
  followTeamRoster();
}

// A new account has no role until its first upload creates its workspace row (services/sync.js
// calls this then); the access info is asked again, and the card shown once it reads `leader`.
async function recheckLeaderAccess() {
  var client = teamClient();
  if (teamPanelShown || !client) return;
  try {
    var res = await client.rpc('get_access_info');
    var info = res.data;
    if (res.error || !isObject(info) || info.role !== 'leader' || teamPanelShown) return;
    window.zeveveAccess = info;
    showTeamManagePanel(info);
  } catch (e) {
    console.warn('Access info could not be read again', e);
  }
}
onCloudRowCreated = recheckLeaderAccess;

// Loads the member list and draws it. A refresh in the background (`keepOnError`) keeps the list
// on screen when the load fails, rather than telling that nobody has joined.
async function loadTeamMembers(keepOnError) {
  var load = ++teamMembersLoads;
  var client = teamClient();
  var list = null;
  if (client) {
    try {
      var res = await client.rpc('list_team_members');
      list = res.error || !Array.isArray(res.data) ? null : res.data;
      if (res.error) console.warn('Team members could not be loaded', res.error);
    } catch (e) {
      console.warn('Team members could not be loaded', e);
    }
  }
  if (load !== teamMembersLoads) return; // a later load draws
  if (list === null && keepOnError === true && teamMembers !== null) return;
  teamMembers = list;
  renderTeamMembers();
}

// Every change of the team's memberships moves its roster row: the list is loaded again. Each
// (re)join of the channel loads it too, since changes made while it was away were not heard.
function followTeamRoster() {
  var client = teamClient();
  var session = window.zeveveSession;
  if (teamRosterChannel || !client || typeof client.channel !== 'function' || !session || !session.user) return;
  var leaderId = session.user.id;
  teamRosterChannel = client
    .channel('team_roster_' + leaderId)
    .on('postgres_changes', {
      event: '*', schema: 'public', table: 'team_roster', filter: 'leader_id=eq.' + leaderId
    }, function () {
      loadTeamMembers(true);
      recheckPilotCodes();
    })
    .subscribe(function (status) {
      if (status === 'SUBSCRIBED') loadTeamMembers(true);
    });
}

document.addEventListener('visibilitychange', function () {
  if (document.visibilityState !== 'visible' || !window.zeveveSession) return;
  if (teamPanelShown) {
    loadTeamMembers(true);
    recheckPilotCodes();
  } else if (window.zeveveAccess) recheckLeaderAccess();
});

function memberRoleLabel(member) {
  if (member.pilotId !== null && member.pilotId !== undefined && member.pilotId !== '') {
    var name = member.pilotName === null || member.pilotName === undefined || member.pilotName === '' ? '?' : String(member.pilotName);
    return t('teamMemberRoleMechanicFor', name);
  }
  return t('teamMemberRoleMechanic');
}

function renderTeamMembers() {
  var box = document.getElementById('teamMembersList');
  var empty = document.getElementById('teamMembersEmpty');
  if (!box) return;
  box.textContent = '';
  var list = Array.isArray(teamMembers) ? teamMembers.filter(isObject) : [];
  empty.hidden = list.length > 0;
  list.forEach(function (member) {
    var chip = document.createElement('div');
    chip.className = 'manage-chip';
    var text = document.createElement('span');
    text.className = 'member-text';
    text.textContent = String(member.email || '') + ' — ' + memberRoleLabel(member);
    var remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'del-chip';
    remove.textContent = '✕';
    remove.title = t('teamMemberRemoveBtn');
    remove.setAttribute('aria-label', t('teamMemberRemoveBtn') + ': ' + String(member.email || ''));
    remove.addEventListener('click', function () { removeTeamMember(member); });
    chip.appendChild(text);
    chip.appendChild(remove);
    box.appendChild(chip);
  });
}

async function removeTeamMember(member) {
  if (!(await appConfirm(t('teamMemberRemoveConfirm', String(member.email || ''))))) return;
  var client = teamClient();
  try {
    if (client) await client.rpc('remove_team_member', { p_member_id: String(member.memberId) });
  } catch (e) {
    console.warn('Team member removal failed', e);
  }
  await loadTeamMembers();
}

// Redraws one chip per pilot, putting back the codes already on screen.
function renderPilotCodes() {
  var box = document.getElementById('teamPilotCodesList');
  if (!box) return;
  var codes = {};
  box.querySelectorAll('[data-pilot-id]').forEach(function (chip) {
    var code = chip.querySelector('.pilot-code');
    if (code && code.getAttribute('data-code')) {
      codes[chip.getAttribute('data-pilot-id')] = { code: code.getAttribute('data-code'), expires: code.getAttribute('data-expires') };
    }
  });
  box.textContent = '';
  (Array.isArray(state.pilots) ? state.pilots : []).forEach(function (pilot) {
    var key = String(pilot.id);
    var chip = document.createElement('div');
    chip.className = 'manage-chip';
    chip.setAttribute('data-pilot-id', key);
    var name = document.createElement('span');
    name.className = 'pilot-code-name';
    name.textContent = String(pilot.name);
    var code = document.createElement('span');
    code.className = 'pilot-code';
    var expiry = document.createElement('span');
    expiry.className = 'chip-meta pilot-code-expiry';
    var btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'btn-small';
    btn.setAttribute('data-gen-pilot-code', key);
    btn.setAttribute('data-pilot-name', String(pilot.name));
    btn.textContent = t('teamPilotCodeGenBtn', String(pilot.name));
    btn.disabled = pilotCodeRequests.has(key);
    btn.addEventListener('click', function () { generatePilotCode(pilot.id, btn); });
    chip.appendChild(name);
    chip.appendChild(code);
    chip.appendChild(expiry);
    chip.appendChild(btn);
    box.appendChild(chip);
    if (codes[key]) showPilotCode(chip, codes[key].code, codes[key].expires);
  });
}

// Puts a code into its pilot's chip: grouped and large for reading aloud (the six digits are
// kept for copying), with the end of its validity when known.
function showPilotCode(chip, code, expires) {
  var codeEl = chip.querySelector('.pilot-code');
  codeEl.setAttribute('data-code', code);
  codeEl.textContent = groupPilotCode(code);
  if (expires) codeEl.setAttribute('data-expires', expires);
  else codeEl.removeAttribute('data-expires');
  var left = expires ? Date.parse(expires) - Date.now() : NaN;
  var expired = left <= 0;
  codeEl.classList.toggle('is-expired', expired);
  var date = expires && !expired ? formatPilotCodeExpiry(expires, currentLang(), Date.now()) : '';
  chip.querySelector('.pilot-code-expiry').textContent =
    expired ? t('teamPilotCodeExpired') : date ? t('teamPilotCodeValidUntil', date) : '';
  // An open panel tells when the code runs out, so that the leader makes a new one.
  if (left > 0 && left < 0x7fffffff) {
    setTimeout(function () {
      if (chip.isConnected && codeEl.getAttribute('data-code') === code) showPilotCode(chip, code, expires);
    }, left + 250);
  }
}

// When the code just made stops being valid, as the backend stored it; null when not known.
async function pilotCodeExpiry(client, pilotId) {
  try {
    var res = await client.rpc('pilot_code_expires_at', { p_pilot_id: Number(pilotId) });
    return res.error || !res.data ? null : String(res.data);
  } catch (e) {
    return null;
  }
}

// A code on screen can stop being valid before its time: a mechanic has joined with it, or a
// newer code was made for the pilot elsewhere (another device of the leader), which revokes it.
// When the page is shown again and when the team's memberships move, each live code on screen is
// compared with the one the backend holds for its pilot; one that is no longer there is shown
// as run out, so that the leader makes a new one. A failed check changes nothing.
async function recheckPilotCodes() {
  var client = teamClient();
  var box = document.getElementById('teamPilotCodesList');
  if (!client || !box) return;
  var chips = Array.prototype.slice.call(box.querySelectorAll('[data-pilot-id]'));
  for (var i = 0; i < chips.length; i++) {
    var pilotId = chips[i].getAttribute('data-pilot-id');
    var shown = chips[i].querySelector('.pilot-code');
    var code = shown.getAttribute('data-code');
    var expires = shown.getAttribute('data-expires');
    if (!code || !expires || !(Date.parse(expires) > Date.now()) || pilotCodeRequests.has(pilotId)) continue;
    var res;
    try {
      res = await client.rpc('pilot_code_expires_at', { p_pilot_id: Number(pilotId) });
    } catch (e) {
      continue;
    }
    if (res.error) continue;
    var chip = pilotCodeChip(pilotId);
    if (!chip || chip.querySelector('.pilot-code').getAttribute('data-code') !== code) continue;
    if (!res.data || Date.parse(String(res.data)) !== Date.parse(expires)) {
      showPilotCode(chip, code, new Date().toISOString());
    }
  }
}

// The chip of a pilot as the list stands now (it may have been redrawn while a request ran).
function pilotCodeChip(pilotId) {
  var box = document.getElementById('teamPilotCodesList');
  var chips = box ? box.querySelectorAll('[data-pilot-id]') : [];
  for (var i = 0; i < chips.length; i++) {
    if (chips[i].getAttribute('data-pilot-id') === String(pilotId)) return chips[i];
  }
  return null;
}

async function generatePilotCode(pilotId, button) {
  if (pilotCodeRequests.has(String(pilotId))) return;
  pilotCodeRequests.add(String(pilotId));
  button.disabled = true;
  try {
    var client = teamClient();
    // The code is made for the pilot as the backend holds it: first every change goes up, and a
    // pilot that a merge gave a new id is asked for under that id.
    var cloudId = typeof pilotIdInCloud === 'function' ? await pilotIdInCloud(pilotId) : Number(pilotId);
    if (cloudId === null) {
      await appAlert(t('syncPilotNotSaved'));
      return;
    }
    var res = client ? await client.rpc('generate_pilot_code', { p_pilot_id: cloudId }) : { error: { message: '' } };
    if (res.error) {
      await appAlert(String(res.error.message || ''));
      return;
    }
    var code = String(res.data);
    var chip = pilotCodeChip(cloudId);
    if (chip) showPilotCode(chip, code, null);
    copyPilotCode(code);
    var expires = await pilotCodeExpiry(client, cloudId);
    chip = pilotCodeChip(cloudId);
    if (expires && chip && chip.querySelector('.pilot-code').getAttribute('data-code') === code) showPilotCode(chip, code, expires);
  } catch (e) {
    await appAlert(String((e && e.message) || e));
  } finally {
    // The button may have been replaced by a redraw: enable the current one too.
    pilotCodeRequests.delete(String(pilotId));
    button.disabled = false;
    var current = pilotCodeChip(pilotId);
    if (current) current.querySelector('button').disabled = false;
  }
}

function copyPilotCode(code) {
  if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') return;
  navigator.clipboard.writeText(code).then(function () {
    appAlert(t('teamPilotCodeCopiedAlert'));
  }, function () {
    // Refused: the code stays readable in its chip.
  });
}
