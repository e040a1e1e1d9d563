// Drives the npm airplay-protocol client against a receiver on 127.0.0.1:<port> and prints one
// JSON line per answer, then "done". Exits by itself after 20 s whatever happens.
'use strict'
const AirPlay = require('airplay-protocol')

const port = Number(process.argv[2])
const client = new AirPlay('127.0.0.1', port)
const print = (what, value) => console.log(JSON.stringify(Object.assign({ what }, value)))
setTimeout(() => { print('timeout', {}); process.exit(2) }, 20000).unref()

let sawLoading = null
const loading = new Promise((resolve) => { sawLoading = resolve })
client.on('event', (e) => { print('event', { state: e.state, category: e.category, sessionID: e.sessionID }); if (e.state === 'loading') sawLoading() })
client.on('error', (e) => print('error', { message: String(e) }))

const step = (name, run) => new Promise((resolve) => run((err, res, body) => {
  print(name, { status: res ? res.statusCode : 0, error: err ? String(err) : null, body: body && !Buffer.isBuffer(body) ? body : null })
  resolve()
}))

;(async () => {
  await step('server-info', (cb) => client.serverInfo(cb))
  await step('play', (cb) => client.play('http://127.0.0.1:9/movie.mp4', 0.25, cb))
  await Promise.race([loading, new Promise((resolve) => setTimeout(resolve, 5000))])
  await step('scrub-set', (cb) => client.scrub(30, cb))
  await step('scrub-get', (cb) => client.scrub(cb))
  await step('rate', (cb) => client.rate(1, cb))
  await step('playback-info', (cb) => client.playbackInfo(cb))
  await step('stop', (cb) => client.stop(cb))
  client.destroy()
  print('done', {})
  process.exit(0)
})()
