// Registers the Sell unit at start (imported once by main.tsx).
import { registerWidget } from '../widgets/registry';
import { emailSupportWidget } from './emailSupportWidget';

registerWidget(emailSupportWidget);
