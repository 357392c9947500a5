// The workflow screen layer as one module: specs and their drafts, saved-screen storage, the
// runner with its design board, and the installs into area pages.
export {
  BLOCK_LIBRARY,
  SCREEN_SPEC_SCHEMA_VERSION,
  normalizeScreenSpec,
  createDraftScreenSpec,
  generateScreenSpecDraft,
  workflowTemplateToScreenSpec,
  validateScreenSpecActionContracts,
  deriveScreenSpecDraftModel,
  deriveScreenOperationalSummary,
  deriveScreenRunbook,
  refineScreenSpecDraft,
  buildRelatedMemoryQuery,
  selectRelatedMemory,
  selectScreenReceipts,
  memoryCitation,
  buildScreenFactoryHandoffPrompt,
  screenSlug,
} from './screenSpec';
export type { ScreenBlock, ScreenEdge, ScreenSpec, ScreenSpecDraftModel, ScreenSpecIssue, ScreenSpecValidation } from './screenSpec';
export {
  USER_SCREEN_SPEC_STORAGE_KEY,
  USER_SCREEN_SPEC_BACKUP_KEY,
  USER_SCREEN_SPEC_REPLACED_KEY,
  USER_SCREEN_SPEC_STORAGE_SCHEMA_VERSION,
  SCREEN_SPEC_BACKUP_SCHEMA_VERSION,
  screenSpecLocalStorageAdapter,
  inspectUserScreenSpecStorage,
  loadUserScreenSpecs,
  addUserScreenSpec,
  removeUserScreenSpec,
  exportUserScreenSpecBackup,
  importUserScreenSpecBackup,
  formatScreenSpecStorageRecoveryMessage,
} from './storage';
export type { ScreenSpecStorageAdapter, ScreenSpecStorageState } from './storage';
export { ScreenSpecRenderer, DesignBoard, screenSpecToDefinition } from './ScreenSpecRenderer';
export {
  createScreenActionInput,
  saveScreenActionToGraph,
  summarizeActionRunReceipt,
  formatActionRunReceiptForClipboard,
  summarizeScreenRunProgress,
  summarizeScreenReceipt,
  deriveScreenActionFollowupDraft,
  deriveScreenActionMemoryContract,
  screenActionCritic,
} from './runner';
export type { ScreenGraphReceipt } from './runner';
export { founderOpsTemplatesForZone, filterFounderOpsTemplates, recommendedZoneForScreenSpec, installScreenSpecInZone, installFounderOpsScreen } from './install';
export { Factory, filterFactoryCatalogUnits, factoryRequestRoutingSummary, factoryAgentHandoffStatus, featuredFactoryWorkflowTemplates } from './Factory';
