// Local stand-in for the public web services the workspace calls (exchange rates now; geocoding,
// routing, fuel prices and map tiles join it). Answers on loopback with recorded-style answers;
// every request is logged, and each service can be switched to fail.
//
//   const fake = await startFakeWebServices();
//   fake.url                       // http://127.0.0.1:PORT, the host for config.js
//   fake.requests('rates')         // requests seen by that service
//   fake.fail('rates', 503)        // answer with that status from now on ('network' drops the socket)
//   fake.heal('rates')
//   await fake.stop();
import http from 'node:http';

// Units per euro as the exchange-rate service answers them.
export const FAKE_RATES = { HUF: 392.8512, GBP: 0.8412, RON: 4.9771, CZK: 25.031, PLN: 4.2718, CHF: 0.9389 };

function ratesAnswer(url) {
  const to = (url.searchParams.get('to') || '').split(',').filter(Boolean);
  const rates = {};
  for (const code of to.length ? to : Object.keys(FAKE_RATES)) {
    if (code in FAKE_RATES) rates[code] = FAKE_RATES[code];
  }
  return { amount: 1.0, base: url.searchParams.get('from') || 'EUR', date: new Date().toISOString().slice(0, 10), rates };
}

// Path → service name and answer.
const ROUTES = [
  { service: 'rates', match: (p) => p === '/v1/latest', answer: ratesAnswer },
];

export async function startFakeWebServices() {
  const log = [];
  const failures = new Map();

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://fake.invalid');
    const route = ROUTES.find((r) => r.match(url.pathname));
    const service = route ? route.service : 'unknown';
    log.push({ service, method: req.method, path: url.pathname, query: url.search });
    const headers = { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...headers, 'Access-Control-Allow-Headers': '*', 'Access-Control-Allow-Methods': 'GET' });
      res.end();
      return;
    }
    const failure = failures.get(service);
    if (failure === 'network') {
      req.socket.destroy();
      return;
    }
    if (failure) {
      res.writeHead(failure, { ...headers, 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ message: 'switched to fail' }));
      return;
    }
    if (!route) {
      res.writeHead(404, headers);
      res.end();
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Type': 'application/json' });
    res.end(JSON.stringify(route.answer(url)));
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}`,
    requests: (service) => log.filter((r) => !service || r.service === service),
    fail: (service, how = 503) => failures.set(service, how),
    heal: (service) => failures.delete(service),
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}
