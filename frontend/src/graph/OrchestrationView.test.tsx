// What a pane's row says when its screen cannot be read: a pane with no session reads as not
// started; any other failure is shown as the failure it is.
import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import OrchestrationView from './OrchestrationView';

const PANE = 'pane-mk2a9x-q7rt';
const NO_PANE = `tmux capture-pane failed: can't find pane: veskel-${PANE}`;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('veskel.pages.acme.v1', JSON.stringify({ pages: [PANE], active: 0 }));
});
afterEach(cleanup);

type Answer = () => unknown;
const fails = (message: string): Answer => () => {
  throw message;
};

describe('an orchestration row whose screen cannot be read', () => {
  it.each<[string, { capture: Answer; live: Answer }, string, string | null]>([
    ['no session for the pane', { capture: fails(NO_PANE), live: () => [] }, 'Not started — open its page to start it.', 'can\'t find pane'],
    ['only other panes live', { capture: fails(NO_PANE), live: () => [{ pane_id: 'pane-other-0000', startup_id: 'acme' }] }, 'Not started — open its page to start it.', 'can\'t find pane'],
    ['the pane live, its capture failing', { capture: fails('tmux capture-pane failed: server exited'), live: () => [{ pane_id: PANE, startup_id: 'acme' }] }, 'tmux capture-pane failed: server exited', 'Not started'],
    ['the session list failing too', { capture: fails(NO_PANE), live: fails('tmux list-sessions failed') }, NO_PANE, 'Not started'],
    ['a screen with nothing on it', { capture: () => '', live: () => [] }, 'No summary yet — give this session a turn first.', 'Not started'],
  ])('%s', async (_name, answers, shown, absent) => {
    const invoke = (async (cmd: string) => {
      if (cmd === 'pane_capture_text') return answers.capture();
      if (cmd === 'list_pane_sessions') return answers.live();
      throw `unexpected ${cmd}`;
    }) as never;
    render(
      <TextProvider>
        <OrchestrationView startups={[{ id: 'acme', name: 'Acme', emoji: '🚀', createdAt: 1 } as never]} scope={null} invoke={invoke} />
      </TextProvider>,
    );
    const row = screen.getByTestId('orch-pane');
    await screen.findByText(shown);
    if (absent) expect(row.textContent).not.toContain(absent);
  });

  it('reads as not started in Korean too', async () => {
    localStorage.setItem('veskel.lang', 'ko');
    const invoke = (async (cmd: string) => {
      if (cmd === 'pane_capture_text') throw NO_PANE;
      return [];
    }) as never;
    render(
      <TextProvider>
        <OrchestrationView startups={[{ id: 'acme', name: 'Acme', emoji: '🚀', createdAt: 1 } as never]} scope={null} invoke={invoke} />
      </TextProvider>,
    );
    await screen.findByText('시작 전 — 페이지를 열면 시작돼요.');
  });
});
