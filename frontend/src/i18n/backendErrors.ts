// A back-end error message in the interface language. The back end words its messages once (in
// English, a few in Korean) and tools outside the program read them, so they stay as they are;
// the front end recognises the common forms, variable parts and all, and shows the dictionary's
// text for them, keeping the original for a tooltip. A message no form knows is shown as it came.
import { DICTIONARY, lookup, type Lang } from './dictionary';

export interface ShownError {
  /** What the interface shows: the dictionary's text, or the original when no form matched. */
  text: string;
  /** The message as the back end wrote it. */
  original: string;
  /** Whether a form recognised the message. */
  known: boolean;
}

interface ErrorForm {
  /** The whole message; its groups are the holes, in the order of `holes`. */
  pattern: RegExp;
  key: string;
  holes: readonly string[];
  /** The language the back end writes this message in: shown unchanged in that language. Null
   * where the back end's own words would leave the user without a way on: the dictionary's
   * text, which adds what to do, is shown in every language. */
  origin: Lang | null;
}

const en = (pattern: RegExp, key: string, ...holes: string[]): ErrorForm => ({ pattern, key, holes, origin: 'en' });
const ko = (pattern: RegExp, key: string, ...holes: string[]): ErrorForm => ({ pattern, key, holes, origin: 'ko' });
const either = (pattern: RegExp, key: string, ...holes: string[]): ErrorForm => ({ pattern, key, holes, origin: null });

// What a signed-out agent says: Claude Code's "Not logged in · Please run /login" or "Invalid API
// key", the Codex CLI's "Not logged in", "run codex login" or a 401.
const SIGNED_OUT =
  /not logged in|not signed in|please run \/login|please log ?in|not authenticated|invalid api key|authentication_error|oauth token has expired|codex login|401 unauthorized/i.source;
/** A failure whose reason, after `prefix`, says the agent is not signed in. */
const signedOut = (prefix: string) => new RegExp(`^${prefix}((?=[\\s\\S]*(?:${SIGNED_OUT}))[\\s\\S]+)$`, 'i');

// First match wins, so a form that ends another form's message comes before it.
const FORMS: readonly ErrorForm[] = [
  // agents' one-shot answers
  either(signedOut('claude (?:-p )?(?:failed|실패|오류|error): '), 'backend.agentSignedOut.claude', 'said'),
  either(signedOut('codex (?:exec )?failed: '), 'backend.agentSignedOut.codex', 'said'),
  either(/^claude (?:-p )?(?:failed|실패):\s*$/, 'backend.agentSilent.claude'),
  either(/^codex (?:exec )?failed:\s*$/, 'backend.agentSilent.codex'),
  either(/^agy (?:-p )?failed:\s*$/, 'backend.agentSilent.agy'),
  en(/^claude (?:-p )?failed: (.+)$/s, 'backend.agentFailed.claude', 'said'),
  ko(/^claude -p 실패: (.+)$/s, 'backend.agentFailed.claude', 'said'),
  en(/^claude error: (.+)$/s, 'backend.agentError.claude', 'said'),
  ko(/^claude 오류: (.+)$/s, 'backend.agentError.claude', 'said'),
  en(/^codex (?:exec )?failed: (.+)$/s, 'backend.agentFailed.codex', 'said'),
  en(/^agy (?:-p )?failed: (.+)$/s, 'backend.agentFailed.agy', 'said'),
  either(/^run claude: (.+)$/s, 'backend.agentMissing.claude', 'said'),
  either(/^claude 실행 실패 \((.+)\)\. Claude Code 설치\+PATH 확인\.$/s, 'backend.agentMissing.claude', 'said'),
  either(/^could not run claude \((.+)\)\. Is Claude Code installed \+ on PATH\?$/s, 'backend.agentMissing.claude', 'said'),
  either(/^could not run codex \((.+)\)\. Is Codex CLI installed \+ on PATH\?$/s, 'backend.agentMissing.codex', 'said'),
  either(/^could not run agy \((.+)\)\. Is agy installed \+ on PATH\?$/s, 'backend.agentMissing.agy', 'said'),
  either(/^Failed to run (?:\S*\/)?claude \((.+)\)\. Check it is installed \/ on PATH\.$/s, 'backend.agentMissing.claude', 'said'),
  either(/^Failed to run (?:\S*\/)?codex \((.+)\)\. Check it is installed \/ on PATH\.$/s, 'backend.agentMissing.codex', 'said'),
  either(/^Failed to run (?:\S*\/)?agy \((.+)\)\. Check it is installed \/ on PATH\.$/s, 'backend.agentMissing.agy', 'said'),
  en(/^claude (?:-p )?timed out \((\d+)s\)$/, 'backend.agentTimedOut.claude', 'n'),
  ko(/^claude -p 시간초과 \((\d+)s\)$/, 'backend.agentTimedOut.claude', 'n'),
  en(/^codex exec timed out \((\d+)s\)$/, 'backend.agentTimedOut.codex', 'n'),
  en(/^agy -p timed out \((\d+)s\)$/, 'backend.agentTimedOut.agy', 'n'),
  ko(/^초안 생성이 150초를 넘겼어요 — .+$/s, 'backend.draftTimedOut'),
  // a granted package folder inside a larger repository: the message names the folder to grant
  en(/^.+ is not inside a granted project folder: the granted folder (.+) is inside the repository (.+); grant \2 to run missions$/s, 'backend.subfolder', 'folder', 'repo'),
  en(/^(.+) is not inside a granted project folder$/s, 'backend.notGranted', 'path'),
  en(/^no confirmed path grant for startup (.+)$/s, 'backend.noGrant', 'id'),
  en(/^(?:source )?path is outside (?:the granted project folders?|every granted project folder)$/, 'backend.outsideGrant'),
  en(/^git .+? failed in (.+?): fatal: not a git repository\b.*$/s, 'backend.notGitRepo', 'folder'),
  en(/^git (.+?) failed in (.+?): timed out after (.+)$/s, 'backend.gitTimedOut', 'args', 'folder', 'time'),
  en(/^git (.+?) failed to start in (.+?): (.+)$/s, 'backend.gitNoStart', 'args', 'folder', 'reason'),
  en(/^git (.+?) failed in (.+?): (.+)$/s, 'backend.gitFailed', 'args', 'folder', 'reason'),
  en(/^(.+) is not a git work tree$/s, 'backend.notWorkTree', 'path'),
  en(/^no startup registered for pane (.+)$/s, 'backend.noPaneStartup', 'pane'),
  en(/^(\S+) command not found$/, 'backend.commandNotFound', 'name'),
  en(/^back end unreachable: (.+)$/s, 'backend.unreachable', 'reason'),
  en(/^work item not found$/, 'backend.workItemNotFound'),
  en(/^path does not exist: (.+)$/s, 'backend.pathMissing', 'path'),
  en(/^path is not a directory(?:: .*)?$/s, 'backend.notDirectory'),
  en(/^(?:path is not a file|not a regular file)$/, 'backend.notFile'),
  en(/^file too large to view \((\d+) bytes\)$/, 'backend.tooLarge', 'n'),
  en(/^tmux did not answer within (\d+) ms$/, 'backend.tmuxSilent', 'n'),
  en(/^session backend operation '(.+?)' failed: (.+)$/s, 'backend.sessionOpFailed', 'op', 'reason'),
  // tmux's own words, passed on by the session backend
  en(/^can't find session:? (.+)$/s, 'backend.noSession', 'name'),
  en(/^no server running on (.+)$/s, 'backend.noServer', 'socket'),
  en(/^the session broker stopped taking requests$/, 'backend.brokerStopped'),
  en(/^no data dir$/, 'backend.noDataDir'),
  en(/^worktree path must be absolute$/, 'backend.worktreeAbsolute'),
  en(/^worktree path must be a sibling of the repo root$/, 'backend.worktreeSibling'),
  en(/^worktree path cannot contain parent traversal$/, 'backend.worktreeTraversal'),
  en(/^worktree path must include a directory name$/, 'backend.worktreeName'),
  en(/^worker id must be a safe single path segment$/, 'backend.workerId'),
  en(/^invalid args `(.*)` for command `(.*)`: (.+)$/s, 'backend.badArgs', 'args', 'command', 'reason'),
  en(/^missing field `(.+)`$/, 'backend.missingField', 'field'),
  en(/^not implemented yet: (.+)$/s, 'backend.notImplemented', 'what'),
  // the answers of the guarded mission commands (worktree, merge, cleanup, verification)
  en(/^Merged (.+?); run scripts\/verify-local\.sh before cleanup\.$/s, 'backend.mergeDone', 'branch'),
  en(/^branch (.+?) already exists; Davedaz Udedizo did not run git worktree add$/s, 'backend.branchExists', 'branch'),
  en(/^worktree path (.+?) already exists; choose another packet or remove it manually$/s, 'backend.worktreeExists', 'path'),
  en(/^created worker worktree (.+?) on branch (.+?)$/s, 'backend.worktreeCreated', 'path', 'branch'),
  en(/^captain worktree is dirty; commit or stash before creating worker worktrees: (.+?)$/s, 'backend.captainDirtyCreate', 'lines'),
  en(/^captain worktree is dirty outside Davedaz Udedizo state; commit or stash before physical merge: (.+?)$/s, 'backend.captainDirtyMerge', 'lines'),
  en(/^main is diverged from origin\/main \(ahead (.+?), behind (.+?)\); sync main before dispatch$/s, 'backend.divergedDispatch', 'ahead', 'behind'),
  en(/^main is diverged from origin\/main \(ahead (.+?), behind (.+?)\); sync main before physical merge$/s, 'backend.divergedMerge', 'ahead', 'behind'),
  en(/^branch (.+?) does not exist locally$/s, 'backend.noBranch', 'branch'),
  en(/^physical merge needs main checked out in the captain checkout; found (.+?)$/s, 'backend.needMain', 'branch'),
  en(/^branch (.+?) is already contained in HEAD$/s, 'backend.alreadyMerged', 'branch'),
  en(/^worker (.+?) is not in the Davedaz Udedizo registry$/s, 'backend.notInRegistry', 'id'),
  en(/^worker (.+?) status is (.+?); mark it ready after review before merge$/s, 'backend.notReady', 'id', 'status'),
  en(/^worker (.+?) has no recorded result doc; merge remains blocked$/s, 'backend.noResultDoc', 'id'),
  en(/^worker worktree has local changes; commit or resolve before merge: (.+?)$/s, 'backend.workerDirty', 'lines'),
  en(/^physical merge requires a recorded approved_for_manual_merge decision with ready-for-human-merge Final Gate$/s, 'backend.noDecision'),
  en(/^latest merge decision (.+?) is (.+?); record an approved decision before physical merge$/s, 'backend.staleDecision', 'id', 'standing'),
  en(/^Davedaz Udedizo physical merge hit conflicts for (.+?): (.+?)$/s, 'backend.mergeConflicts', 'id', 'files'),
  en(/^Davedaz Udedizo physical merge failed for (.+?)\.$/s, 'backend.mergeFailed', 'id'),
  en(/^worktree has local changes; cleanup is blocked until reviewed: (.+?)$/s, 'backend.removeDirty', 'lines'),
  en(/^refusing to remove the captain repo worktree$/s, 'backend.removeCaptain'),
  en(/^path is not registered in git worktree list: (.+?)$/s, 'backend.notListed', 'path'),
  en(/^branch mismatch for cleanup target: expected (.+?), saw (.+?)$/s, 'backend.branchMismatch', 'expected', 'seen'),
  en(/^Removed clean worktree for (.+?)\.$/s, 'backend.removed', 'id'),
  en(/^command exited successfully with code 0$/s, 'backend.runOk'),
  en(/^command exited with code (.+?)$/s, 'backend.runExit', 'code'),
  en(/^command timed out after (.+?)s and was killed$/s, 'backend.runTimedOut', 'n'),
  en(/^command failed to start: (.+?)$/s, 'backend.runNoStart', 'reason'),
  ko(/^콕핏 실행 실패: (.+)$/s, 'backend.cockpit', 'reason'),
  ko(/^판정하려면 노드가 2개 이상 필요해$/, 'backend.judgeTwoNodes'),
  ko(/^판정 결과에 JSON이 없어$/, 'backend.judgeNoJson'),
  ko(/^판정 JSON 파싱 실패$/, 'backend.judgeBadJson'),
  ko(/^질문이 비었어$/, 'backend.emptyQuestion'),
  ko(/^그 node_id들을 찾지 못했어$/, 'backend.nodesNotFound'),
  ko(/^(\S+) 토큰 없음 — (\S+?)[을를] (\S+)에 추가$/, 'backend.tokenMissing', 'service', 'variable', 'file'),
  ko(/^GitHub 자격증명 없음 \(연결 센터에서 연결\)$/, 'backend.githubNoCredentials'),
  ko(/^run URL을 해석하지 못했어요$/, 'backend.runUrl'),
  ko(/^http: 응답 JSON 파싱 실패 \((.*)\)$/s, 'backend.httpJson', 'reason'),
  ko(/^claude 비-JSON 응답: (.+)$/s, 'backend.claudeNotJson', 'reason'),
  ko(/^aws s3 sync 실패: (.+)$/s, 'backend.s3Sync', 'reason'),
  // the program's copy of the page's state
  en(/^page state could not be written: (.+)$/s, 'backend.pageStateWrite', 'reason'),
  en(/^page state could not be saved at (.+?): (.+)$/s, 'backend.pageStateSave', 'file', 'reason'),
  en(/^page state could not be read at (.+?): (.+)$/s, 'backend.pageStateRead', 'file', 'reason'),
  en(/^page state (?:write of|would grow to) (\d+) bytes(?:,| is) over the limit of (\d+) bytes; nothing was stored$/, 'backend.pageStateTooLarge', 'n', 'limit'),
  // the cloud client
  either(/^cloud: not configured$/, 'backend.cloud.notConfigured'),
  either(/^cloud: not signed in$/, 'backend.cloud.notSignedIn'),
  either(/^cloud: session expired$/, 'backend.cloud.sessionExpired'),
  en(/^cloud: not allowed: (.+)$/s, 'backend.cloud.notAllowed', 'what'),
  en(/^cloud: (\d{3}) (.+)$/s, 'backend.cloud.http', 'status', 'message'),
  en(/^cloud: (.+)$/s, 'backend.cloud.failed', 'reason'),
  // connections and the keychain
  either(/^keychain write failed: .*$/s, 'sources.err.keychainWrite'),
  either(/^keychain delete failed: .*$/s, 'sources.err.keychainDelete'),
  either(/^no credential for (.+) \(store its app-password in the vault\)$/s, 'sources.err.noMailCredential', 'account'),
  en(/^no Gmail app-password — paste it in the Connect panel \(or set GMAIL_APP_PASSWORD\)$/, 'sources.err.noGmailPassword'),
  en(/^no connected Gmail account — connect one in the Connect panel \(or set GMAIL_ADDRESS\)$/, 'sources.err.noGmailAccount'),
  en(/^no GitHub credential — add GITHUB_TOKEN to ~\/\.secrets\/api-keys\.env or run `gh auth login`$/, 'sources.err.noGithubCredential'),
  en(/^(R2_[A-Z_]+) not set in ~\/\.secrets\/api-keys\.env$/, 'backup.err.notSet', 'name'),
  en(/^LemonSqueezy key not set — add LEMONSQUEEZY_API_KEY to ~\/\.secrets\/api-keys\.env$/, 'billing.err.noKey'),
  en(/^imap login: (.+)$/s, 'sources.err.imapLogin', 'reason'),
  en(/^imap connect: (.+)$/s, 'sources.err.imapConnect', 'reason'),
  en(/^select INBOX: (.+)$/s, 'sources.err.selectInbox', 'reason'),
  en(/^(github|slack|vercel|sentry|stripe|linear|lemonsqueezy) request failed: (.+)$/s, 'sources.err.requestFailed', 'service', 'reason'),
  en(/^(github|slack|vercel|sentry|stripe|linear|lemonsqueezy) API (\d+): (.*)$/s, 'sources.err.apiStatus', 'service', 'status', 'body'),
  en(/^(github|slack|vercel|sentry|stripe|linear|lemonsqueezy) json: (.+)$/s, 'sources.err.notJson', 'service', 'reason'),
  en(/^source kind '(.*)' is not supported in this build$/s, 'sources.err.kindUnsupported', 'kind'),
  en(/^connection missing id\/company$/, 'sources.err.connectionIncomplete'),
  en(/^kind\/id\/company is empty$/, 'sources.err.connectionFieldsEmpty'),
  en(/^secret value must not be empty$/, 'sources.err.emptySecret'),
  // record validation: the field checks every record command shares (a label names the field)
  en(/^completion-control (.+) is required$/s, 'backend.rec.required', 'label'),
  en(/^completion-control (.+) list must be (\d+) items or fewer$/s, 'backend.rec.tooMany', 'label', 'max'),
  en(/^completion-control (.+) must be (\d+) bytes or less$/s, 'backend.rec.tooLong', 'label', 'max'),
  en(/^completion-control run id must be a safe single path segment$/, 'backend.rec.runId'),
  en(/^Davedaz Udedizo review snapshot status must be a short slug$/, 'backend.rec.slug'),
  en(/^Davedaz Udedizo review snapshot payload must be a JSON object$/, 'backend.rec.payloadObject'),
  en(/^Davedaz Udedizo review snapshot payload is not JSON: (.+)$/s, 'backend.rec.payloadNotJson', 'reason'),
  en(/^Davedaz Udedizo review snapshot payload must be (\d+) bytes or less$/, 'backend.rec.payloadTooLong', 'max'),
  en(/^Davedaz Udedizo review snapshot (.+) must be a safe single path segment$/s, 'backend.rec.unsafeId', 'label'),
  en(/^Davedaz Udedizo review finding requires at least one evidence item$/, 'backend.rec.noEvidence'),
  en(/^Davedaz Udedizo review finding evidence list must be (\d+) items or fewer$/, 'backend.rec.evidenceTooMany', 'max'),
  en(/^Davedaz Udedizo (.+?) must be a short or full git hash$/s, 'backend.rec.gitHash', 'label'),
  // a value outside its set; a blank value leaves the message ending in the colon
  en(/^unknown (?:Davedaz Udedizo (?=\S)|(?=completion-control ))(.+?): ?(.*)$/s, 'backend.rec.unknown', 'set', 'value'),
  en(/^completion-control worker packets must be (\d+) or fewer$/, 'backend.rec.packetsTooMany', 'max'),
  en(/^duplicate completion-control worker packet id: (.*)$/s, 'backend.rec.duplicatePacket', 'id'),
  en(/^completion-control run (.+) is not tracked$/s, 'backend.rec.runNotTracked', 'id'),
  en(/^approved medium\/high\/critical external approval requires a rollback plan$/, 'backend.rec.rollbackRequired'),
  en(/^executed medium\/high\/critical receipt requires a linked external approval id$/, 'backend.rec.approvalRequired'),
  en(/^merged receipt requires a merge commit hash$/, 'backend.rec.commitRequired'),
  en(/^removed worktree cleanup receipt requires verification summary$/, 'backend.rec.verificationRequired'),
  en(/^Davedaz Udedizo (.+?) record (\S+) was stored, but its graph mirror failed: (.+)$/s, 'backend.rec.mirrorFailed', 'file', 'id', 'reason'),
  // the record files (a file is named by its title)
  en(/^Davedaz Udedizo (.+?) temporary file could not be created at (.+?): (.+)$/s, 'backend.rec.tempCreate', 'file', 'path', 'reason'),
  en(/^Davedaz Udedizo (.+?) temporary file could not be written at (.+?): (.+)$/s, 'backend.rec.tempWrite', 'file', 'path', 'reason'),
  en(/^Davedaz Udedizo (.+?) temporary file could not be synced at (.+?): (.+)$/s, 'backend.rec.tempSync', 'file', 'path', 'reason'),
  en(/^Davedaz Udedizo (.+?) could not be atomically moved from (.+?) to (.+?): (.+)$/s, 'backend.rec.fileMove', 'file', 'from', 'to', 'reason'),
  en(/^Davedaz Udedizo (.+?) could not be read at (.+?): (.+)$/s, 'backend.rec.fileRead', 'file', 'path', 'reason'),
  en(/^Davedaz Udedizo (.+?) (?:is|are) not valid JSON at (.+?): (.+)$/s, 'backend.rec.fileJson', 'file', 'path', 'reason'),
  en(/^unsupported Davedaz Udedizo (.+?) schema version (-?\d+)$/, 'backend.rec.fileSchema', 'file', 'n'),
  en(/^Davedaz Udedizo (.+?) state has no parent directory$/s, 'backend.rec.fileNoParent', 'file'),
  en(/^Davedaz Udedizo (.+?) parent escaped the repo root$/s, 'backend.rec.fileEscaped', 'file'),
  en(/^Davedaz Udedizo (.+?) parent could not be created at (.+?): (.+)$/s, 'backend.rec.fileParent', 'file', 'path', 'reason'),
  en(/^Davedaz Udedizo (.+?) could not be serialized: (.+)$/s, 'backend.rec.fileSerialize', 'file', 'reason'),
  // the decoding of a draft or update argument; the value found may itself hold ", expected"
  en(/^invalid type: (.+), expected (.+)$/s, 'backend.rec.invalidType', 'found', 'expected'),
  en(/^invalid length (\d+), expected (.+)$/s, 'backend.rec.invalidLength', 'n', 'expected'),
  en(/^duplicate field `(.+)`$/, 'backend.rec.duplicateField', 'field'),
  // the verification script the panel writes, and the merge of a run's worker
  en(/^verify script content is empty$/, 'backend.verifyScript.empty'),
  en(/^verify script content must be (\d+) bytes or less$/, 'backend.verifyScript.tooLong', 'max'),
  en(/^verify script content holds a NUL byte$/, 'backend.verifyScript.nul'),
  en(/^completion run (.+) is not recorded; reload the mission state$/s, 'backend.merge.runNotRecorded', 'id'),
];

// A reason inside a message may itself be a known message ("… failed: tmux did not answer …").
const NESTED = new Set(['reason']);

// Holes that hold one of the back end's own words (a field's label, a record file's title, the
// name of a value set, what a decoder expected): shown by the dictionary's word for it. The
// English text of each such key is the back end's word, so the table is read off the dictionary.
const WORD_FAMILIES: Readonly<Record<string, string>> = {
  label: 'backend.field.',
  file: 'backend.file.',
  set: 'backend.set.',
  expected: 'backend.expect.',
};

let wordKeys: Map<string, Map<string, string>> | null = null;

function word(hole: string, value: string, lang: Lang): string {
  const family = WORD_FAMILIES[hole];
  if (!family) return value;
  if (!wordKeys) {
    wordKeys = new Map();
    for (const [key, text] of Object.entries(DICTIONARY.en)) {
      const prefix = Object.values(WORD_FAMILIES).find((p) => key.startsWith(p));
      if (!prefix) continue;
      if (!wordKeys.has(prefix)) wordKeys.set(prefix, new Map());
      wordKeys.get(prefix)!.set(text, key);
    }
  }
  const key = wordKeys.get(family)?.get(value);
  return key ? lookup(lang, key) : value;
}

function fillHoles(text: string, holes: Record<string, string>): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => holes[name] ?? whole);
}

/** The message of a rejected back-end call, whatever shape it arrived in. */
export function errorMessage(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && typeof (e as { error?: unknown }).error === 'string') return (e as { error: string }).error;
  return String(e);
}

export function backendErrorText(message: string, lang: Lang): ShownError {
  const original = message;
  const trimmed = message.trim();
  for (const form of FORMS) {
    const found = form.pattern.exec(trimmed);
    if (!found) continue;
    if (form.origin === lang) return { text: original, original, known: true };
    const holes: Record<string, string> = {};
    form.holes.forEach((name, i) => {
      const value = found[i + 1] ?? '';
      holes[name] = NESTED.has(name) ? backendErrorText(value, lang).text : word(name, value, lang);
    });
    return { text: fillHoles(lookup(lang, form.key), holes), original, known: true };
  }
  return { text: original, original, known: false };
}
