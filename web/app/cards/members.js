// The team management card: who has joined the team, removing a member, and the pilot codes with
// which mechanics join. Codes live only on screen, in their pilot's chip.

// The last list that list_team_members returned, or null (never loaded, or the load failed).
var teamMembers = null;
// Pilot ids whose code request is under way; their buttons stay disabled across redraws.
var pilotCodeRequests = new Set();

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
  renderPilotCodes();
  loadTeamMembers();
}

async function loadTeamMembers() {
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
  teamMembers = list;
  renderTeamMembers();
}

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
    if (code && code.textContent) codes[chip.getAttribute('data-pilot-id')] = code.textContent;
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
    code.className = 'chip-meta pilot-code';
    code.textContent = codes[key] || '';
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
    chip.appendChild(btn);
    box.appendChild(chip);
  });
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
    if (chip) chip.querySelector('.pilot-code').textContent = code;
    copyPilotCode(code);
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
