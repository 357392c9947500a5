// Texts of an approval whose outcome is unknown: the program stopped after the action may have
// left and before it heard back. "{name}" holes are filled by the approvals screen.

export const approvalsEn = {
  'approvals.unknown.badge': 'Outcome unknown',
  'approvals.unknown.reply':
    'Plorin stopped while this reply was being sent ({at}), so it may already have gone. It was not found in your sent mail; check there before you decide.',
  'approvals.unknown.event':
    'Plorin stopped while this event was being added ({at}), so it may already be in your calendar. Check your calendar before you decide.',
  'approvals.unknown.other': 'Plorin stopped while this action was running ({at}), so it may already have taken effect.',
  'approvals.unknown.messageId': 'Message-ID',
  'approvals.unknown.markSent': 'Mark as sent',
  'approvals.unknown.markAdded': 'Mark as added',
  'approvals.unknown.markDone': 'Mark as done',
  'approvals.unknown.sendAgain': 'Send again…',
  'approvals.unknown.addAgain': 'Add again…',
  'approvals.unknown.runAgain': 'Run again…',
  'approvals.unknown.warnReply': 'A copy may already have gone: sending again can deliver this reply twice.',
  'approvals.unknown.warnEvent': 'The event may already exist: adding it again can put it in your calendar twice.',
  'approvals.unknown.warnOther': 'It may already have run: running it again can do it twice.',
  'approvals.unknown.confirmReply': 'Send again anyway',
  'approvals.unknown.confirmEvent': 'Add again anyway',
  'approvals.unknown.confirmOther': 'Run again anyway',
  'approvals.unknown.cancel': 'Cancel',
  'approvals.unknown.marked': '✅ Marked as done — {title}',
  'approvals.unknown.markFailed': '⚠️ Could not mark it: {error}',
} as const;

export const approvalsKo: Record<keyof typeof approvalsEn, string> = {
  'approvals.unknown.badge': '결과 모름',
  'approvals.unknown.reply':
    '이 답장을 보내는 도중에 Plorin이 멈췄어요({at}). 이미 나갔을 수도 있어요. 보낸편지함에서는 찾지 못했어요. 결정하기 전에 확인해 주세요.',
  'approvals.unknown.event':
    '이 일정을 추가하는 도중에 Plorin이 멈췄어요({at}). 이미 캘린더에 들어가 있을 수도 있어요. 결정하기 전에 캘린더를 확인해 주세요.',
  'approvals.unknown.other': '이 작업을 실행하는 도중에 Plorin이 멈췄어요({at}). 이미 반영됐을 수도 있어요.',
  'approvals.unknown.messageId': 'Message-ID',
  'approvals.unknown.markSent': '보낸 것으로 표시',
  'approvals.unknown.markAdded': '추가된 것으로 표시',
  'approvals.unknown.markDone': '완료로 표시',
  'approvals.unknown.sendAgain': '다시 보내기…',
  'approvals.unknown.addAgain': '다시 추가하기…',
  'approvals.unknown.runAgain': '다시 실행하기…',
  'approvals.unknown.warnReply': '이미 한 통이 나갔을 수 있어요. 다시 보내면 이 답장이 두 번 갈 수 있어요.',
  'approvals.unknown.warnEvent': '일정이 이미 있을 수 있어요. 다시 추가하면 캘린더에 두 번 들어갈 수 있어요.',
  'approvals.unknown.warnOther': '이미 실행됐을 수 있어요. 다시 실행하면 두 번 반영될 수 있어요.',
  'approvals.unknown.confirmReply': '그래도 다시 보내기',
  'approvals.unknown.confirmEvent': '그래도 다시 추가하기',
  'approvals.unknown.confirmOther': '그래도 다시 실행하기',
  'approvals.unknown.cancel': '취소',
  'approvals.unknown.marked': '✅ 완료로 표시했어요 — {title}',
  'approvals.unknown.markFailed': '⚠️ 표시하지 못했어요: {error}',
};
