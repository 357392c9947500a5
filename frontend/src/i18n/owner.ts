// Texts of the owner tools' entries in the startup view (the manual, glossary and ledger
// screens keep their fixed English).

export const ownerEn = {
  'owner.customers': 'Customers',
  'owner.customersTitle': 'Customer operations: pipeline, health, support, revenue and approvals from your ledgers',
};

export const ownerKo: Record<keyof typeof ownerEn, string> = {
  'owner.customers': '고객',
  'owner.customersTitle': '고객 운영: 원장으로 보는 파이프라인, 건강도, 지원, 매출, 승인',
};
